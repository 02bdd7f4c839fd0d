/*
 * Passes writes on to write_file_atomic behind the FileWriter interface, through one stateless
 * object that callers of atomic_file_writer share.
 */
#include "storage/file_writer.h"

namespace qn {
namespace {

class AtomicFileWriter final : public FileWriter {
 public:
  WriteResult write(const std::filesystem::path& file,
                    std::span<const std::string_view> pieces) override {
    return write_file_atomic(file, pieces);
  }
};

}  // namespace

std::shared_ptr<FileWriter> atomic_file_writer() {
  // Made at the first call; concurrent first calls still create just one.
  static const std::shared_ptr<FileWriter> writer = std::make_shared<AtomicFileWriter>();
  return writer;
}

}  // namespace qn
