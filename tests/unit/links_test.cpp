#include "server/links.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "url/generate_inputs.h"

namespace kelmo {
namespace {

struct Case {
  const char* text;
  bool expected;
};

TEST(Links, WebUrlIsAnAbsoluteHttpOrHttpsUrl) {
  const Case cases[] = {
      {"https://tienda.example/producto/123", true},
      {"http://tienda.example", true},
      {"HTTPS://TIENDA.EXAMPLE/Zapatillas", true},   // the parser lower-cases the scheme
      {"  https://tienda.example/x  ", true},        // the parser strips outer spaces
      {"ftp://tienda.example/fichero", false},
      {"tienda.example/producto/123", false},        // no scheme
      {"https://", false},                           // no host
      {"https://exa mple.com/", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_web_url(c.text), c.expected) << c.text;
}

TEST(Links, MediaUrlIsJudgedByThePathWhenTheTextParses) {
  const Case cases[] = {
      {"https://cdn.example/FOTO.JPG", true},                              // path lower-cased first
      {"https://cdn.example/a.avif", true},
      {"https://cdn.example/a.jpeg", true},
      {"https://tienda.example/p.html?img=foto.png", false},               // the query is no path
      {"https://tienda.example/p#foto.png", false},
      {"https://cdn.example/media/products/foto.jpg/p.html", true},
      {"https://cdn.example/media/image/foto.webp/x.html", true},
      {"https://cdn.example/media/foto.jpg/p.html", false},                // neither /products/ nor /image/
      {"https://cdn.example/media/products/p.html", false},                // no extension at all
      {"https://tienda.example/producto/zapatilla-png", false},
      {" \u00A0https://cdn.example/a.gif\u3000", true},                    // Unicode white space trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(is_media_url(c.text), c.expected) << c.text;
}

TEST(Links, MediaUrlIsJudgedByTheTextWhenItDoesNotParse) {
  const Case cases[] = {
      {"cdn.example/foto.png?w=200", true},
      {"cdn.example/foto.png#top", true},
      {"cdn.example/FOTO.SVG", true},
      {"tienda/ÁLBUM.JPEG?talla=XL", true},
      {"cdn.example/foto.pngx/otra", false},
      {"cdn.example/foto.png/otra", false},
      {"http://[::1/foto.jpg", true},   // a broken host still ends in .jpg
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_media_url(c.text), c.expected) << c.text;
}

TEST(Links, KeyIsTheTextRuleNotTheParsedUrl) {
  const struct {
    const char* link;
    const char* key;
  } cases[] = {
      {" \u00A0HTTPS://Tienda.Example/ÁLBUM/Zapatilla?talla=42#stock\u3000", "https://tienda.example/álbum/zapatilla"},
      {"https://tienda.example/p#a?b", "https://tienda.example/p"},
      {"https://tienda.example/p?a#b", "https://tienda.example/p"},
      // The parser would merge these with their plain forms; the key keeps them apart.
      {"https://tienda.example:443/p", "https://tienda.example:443/p"},
      {"https://tienda.example/a/../p", "https://tienda.example/a/../p"},
      {"https://TIENDA.example/%7Ep", "https://tienda.example/%7ep"},
      {"https://tienda.example/\xFF", "https://tienda.example/\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_key(c.link), c.key) << c.link;
}

TEST(Links, VerdictAnswersAsTheThreeCalls) {
  const struct {
    const char* link;
    bool web;
    bool media;
    const char* key;
  } cases[] = {
      {"https://tienda.example/p?id=7#x", true, false, "https://tienda.example/p"},
      {"https://x.com/a.jpg\u00A0", true, true, ""},     // media by the trimmed link
      {"\u00A0https://x.com/a", false, false, ""},       // the parser keeps the NBSP: no URL
      {"https://x.com/a\u00A0", true, false, "https://x.com/a"},
      {" \thttps://x.com/FOTO.PNG\n ", true, true, ""},  // ASCII white space: one parse
      {"https://x.com/a.gif\u3000\t", true, true, ""},
      {"https://x.com/a\xFF.jpg", true, true, ""},      // the broken byte is encoded in the path
      {"https://x.com/a.jpg\xFF", true, false, "https://x.com/a.jpg\uFFFD"},
      {"https://x.com/p.html?img=a.png", true, false, "https://x.com/p.html"},
      {"ftp://x.com/a", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    const LinkVerdict verdict = judge_link(c.link);
    EXPECT_EQ(verdict.web, c.web) << c.link;
    EXPECT_EQ(verdict.media, c.media) << c.link;
    EXPECT_EQ(verdict.key, c.key) << c.link;
  }
}

// The verdict against the three separate calls on every input of the URL suite and on
// generated ones, each also wrapped in ASCII and Unicode white space and with a broken byte.
TEST(Links, VerdictAgreesWithTheThreeCallsOnGeneratedLinks) {
  std::ifstream file(KELMO_SOURCE_DIR "/tests/data/url/urltestdata.json", std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  const auto suite = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(suite.is_array());
  std::vector<std::u32string> seeds;
  std::vector<std::string> links;
  for (const auto& test : suite) {
    if (!test.is_object() || !test.contains("input") || !test["input"].is_string()) continue;
    links.push_back(test["input"].get<std::string>());
    seeds.push_back(url_check::InputGenerator::from_utf8(links.back()));
  }
  for (auto& link : url_check::InputGenerator(20261216).generate(seeds, 3000)) links.push_back(std::move(link));

  const std::string wraps[][2] = {{"", ""}, {" ", "\n"}, {"\u00A0", ""}, {"", "\u3000"}, {"\t", "\u2028 "}};
  std::size_t checked = 0;
  for (const auto& base : links) {
    for (const auto& [front, back] : wraps) {
      for (const bool broken : {false, true}) {
        std::string link = front + base + back;
        if (broken) link.insert(link.size() / 2, "\xC3");
        const LinkVerdict verdict = judge_link(link);
        const bool web = is_web_url(link);
        const bool media = web && is_media_url(link);
        ASSERT_EQ(verdict.web, web) << link;
        ASSERT_EQ(verdict.media, media) << link;
        ASSERT_EQ(verdict.key, web && !media ? url_key(link) : "") << link;
        checked += web;
      }
    }
  }
  EXPECT_GT(checked, 1000u);  // the table reached the media and key answers
}

}  // namespace
}  // namespace kelmo
