/*
 * Runs the certificate script through sh and returns openssl.log, or a fixed text when that reads
 * empty, on failure.
 */
#include "test_ca.h"

#include "child_process.h"

namespace qn::test {

std::string make_test_ca(const std::string& folder) {
  if (run_command(std::string("sh ") + QN_TEST_CA_SCRIPT + " " + folder) == 0) return "";
  const std::string log = read_file(folder + "/openssl.log");
  return log.empty() ? "make_test_ca.sh failed" : log;
}

}  // namespace qn::test
