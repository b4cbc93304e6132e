// The record opener and the control decoder on arbitrary messages from a
// browser: a message that was not sealed under the next counter never opens
// (it always gives "a message was changed on its way"), the counter moves on
// either way, and the input sealed properly opens to itself. Control JSON of
// any shape decodes or is refused without a fault, and re-encodes stably.
#include <cstdint>

#include "fuzz/support.h"
#include "internal/terminal/control.h"
#include "internal/terminal/records.h"

using namespace ovrin;
using namespace ovrin::terminal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  static const std::string key(32, 'k');
  Sealer browser(*base::Aead::New(key)), runner(*base::Aead::New(key));

  auto forged = runner.Open(in);
  OVRIN_CHECK(!forged, "an unsealed message of {} bytes opened: {}", size, fuzz::Show(in));
  OVRIN_CHECK(forged.error().Text() == "a message was changed on its way", "{}", forged.error().Text());
  OVRIN_CHECK(runner.Next() == 1, "the counter is {}", runner.Next());

  // Sealed under counter 1 (the browser's first record spent on nothing).
  browser.NextNonce();
  uint8_t kind = size > 0 ? data[0] : 0;
  std::string sealed = browser.Seal(kind, in);
  auto opened = runner.Open(sealed);
  OVRIN_CHECK(opened && opened->kind == kind && opened->payload == in, "a sealed record did not open to itself");
  // The same record again does not open.
  OVRIN_CHECK(!runner.Open(sealed), "a repeated record opened");

  if (auto c = DecodeControl(in)) {
    auto back = DecodeControl(EncodeControl(*c));
    OVRIN_CHECK(back && *back == *c, "a control does not survive its encoding: {}", fuzz::Show(in));
  }
  return 0;
}
