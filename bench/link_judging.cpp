// Cost per byte of the link tests on long links: the URL parser, the three separate link calls,
// the one verdict that stands for them, the text rules under them and the UTF-8 checks (of
// the text rules and of an intake body). Prints the best of several runs in ns/byte.
//
//   bench_link_judging [runs=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "server/http_routes.h"
#include "server/links.h"
#include "server/text.h"
#include "server/url.h"

namespace {

using namespace kelmo;

using Clock = std::chrono::steady_clock;

constexpr std::size_t MIB = 1024 * 1024;

// A product link padded to `size` bytes, half path and half query; `unicode` puts non-ASCII
// text in both.
std::string long_link(std::size_t size, bool unicode) {
  std::string link = "https://tienda.example/es/producto/";
  const std::string_view piece = unicode ? "zapatilla-ñandú-東京/" : "zapatillas-air-90/";
  while (link.size() + piece.size() + 40 < size / 2) link += piece;
  link += "x?talla=42&ref=";
  const std::string_view query = unicode ? "edición-limitada-😀&" : "edicion-limitada-ab&";
  while (link.size() + query.size() < size) link += query;
  return link;
}

// An image link of `size` bytes: a long path that ends in ".jpg", which every path refuses.
std::string image_link(std::size_t size) {
  std::string link = "https://cdn.tienda.example/media/products/";
  while (link.size() + 20 < size) link += "zapatillas-air-90/";
  return link + "foto.jpg";
}

volatile std::size_t sink = 0;

void measure(const char* name, const std::string& input, int runs, const std::function<std::size_t()>& fn) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    sink = sink + fn();
    const std::chrono::duration<double, std::nano> took = Clock::now() - start;
    best = std::min(best, took.count());
  }
  std::printf("%-44s %6.1f MiB  %8.2f ns/byte  %9.3f ms\n", name, static_cast<double>(input.size()) / MIB,
              best / static_cast<double>(input.size()), best / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  struct Input {
    const char* label;
    std::string text;
  };
  const std::vector<Input> inputs = {
      {"ascii 1 MiB", long_link(MIB, false)},
      {"unicode 1 MiB", long_link(MIB, true)},
      {"ascii 16 MiB", long_link(16 * MIB, false)},
      {"unicode 16 MiB", long_link(16 * MIB, true)},
      {"image 16 MiB", image_link(16 * MIB)},
  };
  for (const Input& input : inputs) {
    // Plain references: clang does not let a lambda capture a structured binding.
    const std::string& text = input.text;
    const std::string prefix = std::string(input.label) + ": ";
    measure((prefix + "parse_url").c_str(), text, runs, [&] { return parse_url(text)->href.size(); });
    measure((prefix + "three link calls").c_str(), text, runs, [&] {
      return std::size_t{is_web_url(text)} + std::size_t{is_media_url(text)} + url_key(text).size();
    });
    measure((prefix + "judge_link").c_str(), text, runs, [&] {
      const LinkVerdict verdict = judge_link(text);
      return std::size_t{verdict.web} + std::size_t{verdict.media} + verdict.key.size();
    });
  }
  const std::string& big = inputs[3].text;
  measure("unicode 16 MiB: is_media_url", big, runs, [&] { return std::size_t{is_media_url(big)}; });
  measure("unicode 16 MiB: trim_unicode", big, runs, [&] { return trim_unicode(big).size(); });
  measure("unicode 16 MiB: to_lower_unicode", big, runs, [&] { return to_lower_unicode(big).size(); });
  const std::string& ascii = inputs[2].text;
  measure("ascii 16 MiB: trim_unicode", ascii, runs, [&] { return trim_unicode(ascii).size(); });
  measure("ascii 16 MiB: to_lower_unicode", ascii, runs, [&] { return to_lower_unicode(ascii).size(); });
  // The UTF-8 checks under the text rules and of an intake body.
  for (const std::string* text : {&ascii, &big}) {
    const char* label = text == &ascii ? "ascii 16 MiB" : "unicode 16 MiB";
    measure((std::string(label) + ": is_valid_utf8").c_str(), *text, runs,
            [&] { return std::size_t{is_valid_utf8(*text)}; });
    measure((std::string(label) + ": utf8_error_description").c_str(), *text, runs,
            [&] { return utf8_error_description(*text).has_value() ? std::size_t{1} : std::size_t{0}; });
  }
  return 0;
}
