/*
 * Scans a JSON profile as plain text and prints a table of kernel time per node. The whole file is
 * read into one string and cut into top-level objects, and each object is then searched for the
 * keys it needs. Objects and fields are views into that string, so it has to outlive them. Times
 * are summed in a map keyed by node name, then sorted by total for printing.
 */
#include "harness/host_profile.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

namespace tarnel_bench {
namespace {

// The value of "key" in one flat JSON object text: a string's characters
// (escapes kept as written, which node names do not need) or a number's.
std::string_view field(std::string_view object, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  // The quotes are part of the search, so "name" does not match inside "op_name". The first match
  // wins, at any nesting depth.
  size_t at = object.find(quoted);
  if (at == std::string_view::npos) return {};
  at = object.find(':', at + quoted.size());
  if (at == std::string_view::npos) return {};
  at = object.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string_view::npos) return {};
  if (object[at] == '"') {
    size_t end = at + 1;
    while (end < object.size() && object[end] != '"') end += object[end] == '\\' ? 2 : 1;
    // A backslash as the last character moves end one past the text, hence the clamp.
    return object.substr(at + 1, std::min(end, object.size()) - at - 1);
  }
  const size_t end = object.find_first_of(",} \t\r\n", at);
  return object.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

// The node's input shapes as our profile writes them, "float[1,3,224,224]
// float[64]", from its "input_type_shape" array.
std::string input_shapes(std::string_view object) {
  constexpr std::string_view kKey = "\"input_type_shape\"";
  size_t at = object.find(kKey);
  if (at == std::string_view::npos) return {};
  at = object.find('[', at + kKey.size());
  if (at == std::string_view::npos) return {};
  std::string out;
  int depth = 0;
  for (size_t i = at; i < object.size(); ++i) {
    const char c = object[i];
    if (c == '[') {
      // The outermost bracket is dropped and inner ones are kept: [{"float":[1,3]},{"float":[64]}]
      // becomes float[1,3] float[64]. A comma turns into a space only at depth 1, between inputs.
      if (depth++ > 0) out += c;
    } else if (c == ']') {
      if (--depth == 0) break;
      out += c;
    } else if (c == ',' && depth == 1) {
      out += ' ';
    } else if (c != '{' && c != '}' && c != '"' && c != ':' && c != ' ') {
      out += c;
    }
  }
  return out;
}

// The top-level objects of the file's array, each with its nested args.
std::vector<std::string_view> objects(std::string_view text) {
  std::vector<std::string_view> out;
  int depth = 0;
  bool in_string = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skipping the escaped character keeps \" from ending the string; braces inside strings must
      // not change the depth.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      if (depth++ == 0) start = i;
    } else if (c == '}' && depth > 0 && --depth == 0) {
      out.push_back(text.substr(start, i + 1 - start));
    }
  }
  return out;
}

}  // namespace

void print_host_profile(std::FILE* out, const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(out, "host profile: cannot read %s\n", path.c_str());
    return;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();

  struct Node {
    std::string op;
    std::string shapes;
    uint64_t calls = 0;
    double us = 0;
  };
  constexpr std::string_view kSuffix = "_kernel_time";
  std::map<std::string, Node> nodes;
  double total_us = 0;
  for (std::string_view o : objects(text)) {
    if (field(o, "cat") != "Node") continue;
    std::string_view name = field(o, "name");
    // Other Node events are skipped before they can add to the totals.
    if (!name.ends_with(kSuffix)) continue;
    name.remove_suffix(kSuffix.size());
    Node& n = nodes[std::string(name)];
    // Operator and shapes come from the node's first event; later calls with other shapes still
    // add to the same row.
    if (n.op.empty()) {
      n.op = std::string(field(o, "op_name"));
      n.shapes = input_shapes(o);
    }
    // strtod needs a terminated string, which a view is not; a missing duration counts as 0.
    const double us = std::strtod(std::string(field(o, "dur")).c_str(), nullptr);
    ++n.calls;
    n.us += us;
    total_us += us;
  }
  std::vector<std::pair<std::string, Node>> sorted(nodes.begin(), nodes.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.us > b.second.us; });
  std::fprintf(out, "host profile: %9s %11s %11s %6s  %s\n", "calls", "total ms", "mean us", "share", "op, inputs and node");
  // Each entry was counted at least once when created, so the mean never divides by zero.
  for (const auto& [name, n] : sorted)
    std::fprintf(out, "host profile: %9llu %11.3f %11.2f %5.1f%%  %s %s (%s)\n", static_cast<unsigned long long>(n.calls),
                 n.us * 1e-3, n.us / static_cast<double>(n.calls), total_us > 0 ? 100.0 * n.us / total_us : 0.0,
                 n.op.c_str(), n.shapes.c_str(), name.c_str());
}

}  // namespace tarnel_bench
