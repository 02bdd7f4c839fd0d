/*
 * Splits a request target into its path and a map of query members, cutting at '?', '&' and '='
 * before percent_decode runs, so that an escaped separator such as %26 stays part of its value.
 */
#include "common/query.h"

namespace qn::relay {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must be there: "%4" stops here, while "%41" (size 3, i = 0) goes on to 4 * 16 +
    // 1 = 65, 'A'.
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = hex_digit(in[i + 1]);
    int lo = hex_digit(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Target parse_target(std::string_view target) {
  Target t;
  auto q = target.find('?');
  t.path = std::string(target.substr(0, q));
  if (q == std::string_view::npos) return t;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto name = percent_decode(pair.substr(0, eq));
    // Without '=', as in "?flag", the name gets an empty value.
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view{}
                                                             : pair.substr(eq + 1));
    // emplace leaves an existing name alone, which is why the first one wins.
    if (name && value) t.query.emplace(std::move(*name), std::move(*value));
  }
  return t;
}

std::optional<std::string> query_value(const Target& target, const std::string& name) {
  auto it = target.query.find(name);
  if (it == target.query.end()) return std::nullopt;
  return it->second;
}

}  // namespace qn::relay
