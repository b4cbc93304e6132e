/*
 * Reads a sliced archive into a Project. Inspect walks the entry names once to find the
 * lowest-numbered plate and the slicing details, then digests that plate's G-code in chunks up to
 * a limit. Last it calls readSliceInfo, which needs p.Plate already set to pick the matching plate
 * element. An archive without slicing details still succeeds, with those fields left at their
 * defaults, while details that cannot be read fail the whole call.
 */
#include <algorithm>
#include <charconv>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <pugixml.hpp>
#include <re2/re2.h>
#include <zip.h>

#include "internal/bambu/print.h"
#include "internal/base/text.h"

namespace ovrin::bambu {

using base::Fail;

namespace {

constexpr const char* kSliceInfo = "Metadata/slice_info.config";
constexpr size_t kChunk = 1 << 20;

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// Decimal integers and floats as the slicer writes them; 0 when unreadable.
int64_t atoi64(std::string_view s) {
  // std::from_chars does not accept a leading plus sign.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12" gives 12, while "12a", an empty string and a number that
  // overflows all give 0.
  return r.ec == std::errc() && r.ptr == s.data() + s.size() ? v : 0;
}

double atof64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() ? v : 0;
}

std::string zipErrorText(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // The text is copied before zip_error_fini, which may free the string it came from.
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return base::ToLowerASCII(text);
}

std::string zipErrorText(zip_t* za) { return base::ToLowerASCII(zip_strerror(za)); }

// One deleter for the three C handle types; the pointer type picks the overload. zip_discard
// closes the archive without writing anything back.
struct Closer {
  void operator()(zip_t* z) const { zip_discard(z); }
  void operator()(zip_file_t* f) const { zip_fclose(f); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Fills in the details of plate p.Plate and leaves p's other fields alone. If no plate element has
// that number, p stays as it was apart from the sort at the end.
Result<void> readSliceInfo(zip_t* za, zip_uint64_t index, size_t limit, Project& p) {
  auto failed = [](const std::string& why) {
    return Fail(Error("the file's slicing details are not readable: " + why, Error(why)));
  };
  std::unique_ptr<zip_file_t, Closer> f(zip_fopen_index(za, index, 0));
  if (!f) return failed(zipErrorText(za));
  std::string xml(limit, '\0');
  size_t got = 0;
  // zip_fread may return less than asked for, so reading goes on until the entry ends or the
  // buffer is full.
  while (got < limit) {
    zip_int64_t n = zip_fread(f.get(), xml.data() + got, limit - got);
    if (n < 0) return failed(base::ToLowerASCII(zip_file_strerror(f.get())));
    if (n == 0) break;
    got += size_t(n);
  }
  xml.resize(got);
  // Entities are never expanded beyond the five XML ones, and no DTD is read.
  pugi::xml_document doc;
  // parse_default already leaves out parse_doctype; masking it keeps that so regardless of the
  // default.
  auto res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_utf8);
  if (!res) return failed(base::ToLowerASCII(res.description()));
  if (got == limit) {
    // The whole entry must be the document: one cut at the limit is refused.
    char more;
    // A full buffer alone does not tell an entry of exactly limit bytes from a longer one, so one
    // more byte is tried. This catches a longer entry whose first part happens to parse as a
    // complete document.
    if (zip_fread(f.get(), &more, 1) > 0) return failed(fmt::format("longer than {} bytes", limit));
  }
  for (auto plate : doc.document_element().children("plate")) {
    std::map<std::string, std::string> meta;
    // Missing attributes read as "", and of two entries with the same key the later one wins.
    for (auto m : plate.children("metadata")) meta[m.attribute("key").value()] = m.attribute("value").value();
    // A plate without an index reads as 0, so it can match only plate 0.
    if (atoi64(meta["index"]) != p.Plate) continue;
    p.Seconds = atoi64(meta["prediction"]);
    p.Grams = atof64(meta["weight"]);
    p.Model = meta["printer_model_id"];
    p.Nozzle = meta["nozzle_diameters"];
    for (auto fil : plate.children("filament")) {
      int64_t id = atoi64(fil.attribute("id").value());
      // An unreadable id such as "x" has become 0 and is dropped here, as is 33. The upper bound
      // also limits the size of the mapping Status::Plan allocates from the highest ID.
      if (id < 1 || id > 32) continue;
      std::string color = fil.attribute("color").value();
      // "#00ff00" becomes "00FF00", the form Plan's colour comparison reads.
      if (!color.empty() && color[0] == '#') color.erase(0, 1);
      p.Filaments.push_back(
          {int(id), upper(fil.attribute("type").value()), upper(color), atof64(fil.attribute("used_g").value())});
    }
  }
  // Stable, so filaments with the same ID stay in document order.
  std::stable_sort(p.Filaments.begin(), p.Filaments.end(),
                   [](const Filament& a, const Filament& b) { return a.ID < b.ID; });
  return base::Ok();
}

}  // namespace

Result<Project> Inspect(const std::string& path, const InspectLimits& limits) {
  int code = 0;
  // Declared before the entry handle g, so the archive is destroyed after it.
  std::unique_ptr<zip_t, Closer> za(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!za) {
    std::string why = zipErrorText(code);
    return Fail(Error(fmt::format("{} is not a .3mf file: {}", path, why), Error(why)));
  }
  static const RE2 plateName(R"(^Metadata/plate_(\d+)\.gcode$)");
  Project p;
  std::optional<zip_uint64_t> plate, info;
  int64_t best = 0;
  zip_int64_t n = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < n; i++) {
    const char* name = zip_get_name(za.get(), zip_uint64_t(i), ZIP_FL_ENC_RAW);
    if (!name) continue;
    std::string_view nv(name);
    std::string digits;
    if (RE2::FullMatch(nv, plateName, &digits)) {
      int64_t num = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), num);
      // Skips numbers too long for int64_t and those that would not fit the int in Project::Plate.
      if (r.ec != std::errc() || num > INT32_MAX) continue;
      // Compares numbers, not text, so plate 2 beats plate 10. The strict comparison keeps the
      // first entry when two names give the same number, as plate_1 and plate_01 do.
      if (!plate || num < best) {
        plate = zip_uint64_t(i);
        best = num;
        p.Gcode = name;
      }
    } else if (nv == kSliceInfo && !info) {
      info = zip_uint64_t(i);
    }
  }
  if (!plate)
    return Fail(
        "this file is not sliced, so it has no G-code to print; slice it for this printer first (Bambu Studio's "
        "\"Export plate sliced file\" makes a .gcode.3mf)");
  p.Plate = int(best);

  std::unique_ptr<zip_file_t, Closer> g(zip_fopen_index(za.get(), *plate, 0));
  if (!g) return Fail(zipErrorText(za.get()));
  std::unique_ptr<EVP_MD_CTX, Closer> md(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr);
  std::string buf(kChunk, '\0');
  uint64_t left = limits.gcode;
  for (;;) {
    // Never asks for more than the limit still allows. With a limit of 10 and 13 bytes of G-code,
    // the first read takes 10, left drops to 0 and the next round probes for an eleventh byte,
    // which sets TooLarge. Exactly 10 bytes leave it false.
    size_t want = size_t(std::min<uint64_t>(buf.size(), left));
    if (want == 0) {
      // At the cap: is there more?
      char more;
      zip_int64_t k = zip_fread(g.get(), &more, 1);
      if (k < 0) return Fail(base::ToLowerASCII(zip_file_strerror(g.get())));
      p.TooLarge = k > 0;
      break;
    }
    zip_int64_t k = zip_fread(g.get(), buf.data(), want);
    if (k < 0) return Fail(base::ToLowerASCII(zip_file_strerror(g.get())));
    // The entry ended below the limit, so the digest covers all of it.
    if (k == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), size_t(k));
    left -= uint64_t(k);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  p.MD5 = upper(base::Hex(std::string_view(reinterpret_cast<char*>(digest), len)));
  g.reset();

  if (info)
    if (auto r = readSliceInfo(za.get(), *info, limits.sliceInfo, p); !r) return Fail(r.error());
  return p;
}

}  // namespace ovrin::bambu
