// The check the agent adapters' fuzz targets share: an event is one the
// service can take (a known kind, valid UTF-8, a text with something in it,
// pictures only on image events, each decoded and at most 10 MiB, captioned
// as the adapters caption them).
#pragma once

#include "fuzz/support.h"
#include "internal/base/text.h"
#include "internal/program/program.h"

namespace ovrin::fuzz {

inline constexpr size_t kMaxPicture = 10 * 1024 * 1024;

inline void CheckEvent(const program::Event& e) {
  OVRIN_CHECK(e.Kind == "text" || e.Kind == "tool" || e.Kind == "image", "an event of kind {}", Show(e.Kind));
  OVRIN_CHECK(base::IsValidUTF8(e.Body), "a {} event's body is not UTF-8: {}", e.Kind, Show(e.Body));
  if (e.Kind == "text") OVRIN_CHECK(!base::TrimSpace(e.Body).empty(), "a blank text event");
  if (e.Kind == "image") {
    OVRIN_CHECK(
        e.Picture && !e.Picture->Data.empty() && e.Picture->Data.size() <= kMaxPicture && e.Picture->Path.empty(),
        "an image event without a proper picture");
    OVRIN_CHECK(e.Body == "Picture" || base::StartsWith(e.Body, "Picture from "), "a picture captioned {}",
                Show(e.Body));
  } else {
    OVRIN_CHECK(!e.Picture, "a {} event with a picture", e.Kind);
  }
}

}  // namespace ovrin::fuzz
