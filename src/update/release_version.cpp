/*
 * Turns release texts into ReleaseVersion values and orders them. Parsing trims the text, splits
 * it at underscores and then splits the number part at dots, working on views into the caller's
 * string. Whatever cannot be read falls back to a default instead of an error. The comparison
 * looks at the channel's rank first and the build number second.
 */
#include "update/release_version.h"

#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

namespace qn {
namespace {

// Lowest to highest: the index is the rank, so "dev" is 0 and "stable" is 4. "stable" must stay
// last because channel_rank falls back to the last index.
constexpr std::array<std::string_view, 5> CHANNELS = {"dev", "alpha", "beta", "rc", "stable"};

int channel_rank(const std::string& channel) {
  for (std::size_t i = 0; i < CHANNELS.size(); ++i)
    if (CHANNELS[i] == channel) return static_cast<int>(i);
  return static_cast<int>(CHANNELS.size()) - 1;  // unknown texts were parsed as stable
}

// Keeps empty parts, so "1..2" gives "1", "" and "2". Even an empty text gives one part, which is
// why parse_release_version may read pieces[0] unchecked.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Plain decimal digits that fit in 32 bits; anything else is not a number.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both checks are needed: "4294967296" sets ec, while "12a" stops early with 12 and only the end
  // pointer shows it.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Missing or unreadable parts become 0 and parts after the third are ignored: "1.x" gives 1, 0, 0.
void read_numbers(std::string_view dotted, ReleaseVersion& out) {
  const auto parts = split(dotted, '.');
  std::uint32_t* fields[] = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < 3; ++i)
    *fields[i] = i < parts.size() ? parse_u32(parts[i]).value_or(0) : 0;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

}  // namespace

ReleaseVersion parse_release_version(const std::string& text) {
  const std::string_view trimmed = trim(text);
  const auto pieces = split(trimmed, '_');
  ReleaseVersion out;
  for (const auto channel : CHANNELS) {
    if (pieces[0] != channel) continue;
    out.channel = std::string(channel);
    read_numbers(pieces.size() > 1 ? pieces[1] : std::string_view(), out);
    out.build = pieces.size() > 2 ? parse_u32(pieces[2]).value_or(1) : 1;
    return out;
  }
  // No known channel in front, so the whole text is read as numbers: "0.11.0" becomes stable 0,
  // 11, 0 with build 1.
  out.channel = "stable";
  read_numbers(trimmed, out);
  out.build = 1;
  return out;
}

bool is_newer(const ReleaseVersion& candidate, const ReleaseVersion& current) {
  const int a = channel_rank(candidate.channel);
  const int b = channel_rank(current.channel);
  if (a != b) return a > b;
  return candidate.build > current.build;
}

}  // namespace qn
