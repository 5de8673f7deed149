#include "server/links.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kelmo
