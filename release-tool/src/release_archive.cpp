#include "release_archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <memory>

namespace qn::release {
namespace {

struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

std::string text_of(zip_error_t* error) { return zip_error_strerror(error); }

}  // namespace

std::string make_release_archive(const std::string& entry_name, const std::string& program,
                                 std::string& error) {
  // Built in memory: the archive is written out with the manifest's own
  // atomic file write, so a half-written archive is never served.
  zip_error_t zerr;
  zip_error_init(&zerr);
  std::unique_ptr<zip_source_t, SourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &zerr));
  if (!buffer) {
    error = text_of(&zerr);
    return {};
  }
  zip_source_keep(buffer.get());  // survives zip_close, which writes into it
  zip_t* z = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &zerr);
  if (z == nullptr) {
    error = text_of(&zerr);
    return {};
  }
  zip_source_t* content = zip_source_buffer(z, program.data(), program.size(), 0);
  const zip_int64_t index =
      content ? zip_file_add(z, entry_name.c_str(), content, ZIP_FL_ENC_UTF_8) : -1;
  if (index < 0) {
    if (content) zip_source_free(content);
    error = zip_strerror(z);
    zip_discard(z);
    return {};
  }
  const auto at = static_cast<zip_uint64_t>(index);
  // Unix mode in the high half of the external attributes: unpacked by hand,
  // the program is still executable.
  if (zip_set_file_compression(z, at, ZIP_CM_DEFLATE, 9) != 0 ||
      zip_file_set_external_attributes(z, at, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFREG | 0755) << 16) != 0 ||
      zip_close(z) != 0) {
    error = zip_strerror(z);
    zip_discard(z);
    return {};
  }

  zip_stat_t st;
  if (zip_source_stat(buffer.get(), &st) != 0 || zip_source_open(buffer.get()) != 0) {
    error = text_of(zip_source_error(buffer.get()));
    return {};
  }
  std::string bytes(static_cast<std::size_t>(st.size), '\0');
  const zip_int64_t n = zip_source_read(buffer.get(), bytes.data(), bytes.size());
  zip_source_close(buffer.get());
  if (n < 0 || static_cast<std::size_t>(n) != bytes.size()) {
    error = "could not read the archive back";
    return {};
  }
  return bytes;
}

}  // namespace qn::release
