// Inputs for the differential check of the URL parser against Node's `URL`: mutations of the
// URL suite's inputs and of product links, drawn from a seeded generator so that every run
// checks the same inputs. Mutations work on code points, so every input is valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/utf8.h>

namespace kelmo::url_check {

// Product links of the kind monitoring tools send.
inline const std::vector<std::u32string> PRODUCT_LINKS = {
    U"https://www.tienda.example/es/producto/zapatillas-air-90?talla=42&color=negro#stock",
    U"http://shop.example.com/products/consola-slim",
    U"https://cdn.tienda.example/media/products/zapatilla.jpg",
    U"https://www.example.es/p/1234567/?utm_source=discord&ref=drop",
    U"https://tienda.example:8443/carrito/añadir?id=99",
    U"HTTPS://WWW.TIENDA.EXAMPLE/Camisetas/Edición-Limitada",
    U"https://user:pass@drops.example/launch?url=https%3A%2F%2Fa.example%2F",
    U"http://127.0.0.1:45678/launch?url=https://tienda.example/x",
    U"https://münchen.example/straße/schuhe",
    U"https://[2001:db8::1]/productos/",
    U"http://0x7f.0.0.1/drop",
    U"file:///C:/Users/kelmo/tienda.html",
    U"sc://opaque-host/ruta?consulta#fragmento",
    U"mailto:pedidos@tienda.example",
    U"javascript:void(0)",
};

// Pieces that exercise one rule each: white space, separators, percent signs, dot segments,
// Unicode hosts (a few new enough that ICU 72 does not assign them), IP forms and ports.
inline const std::vector<std::u32string> PIECES = {
    U" ", U"\t", U"\n", U"\r", U"  ", U"\\", U"/", U"//", U"\\\\", U"%", U"%2e", U"%2E", U"%00",
    U"%zz", U"%41", U"%C3%BC", U"%ff", U".", U"..", U"/../", U"/./", U"/%2e%2e/", U"?", U"#", U"@",
    U":", U"[", U"]", U"^", U"|", U"`", U"{", U"}", U"<", U">", U"\"", U"'", U"ü", U"É", U"ß",
    U"ẞ", U"İ", U"東京", U"😀", U"\u00AD", U"\u200D", U"\u200C", U"\u0663", U"\u05D0", U"\uFF0E",
    U"\u3002", U"\uFFFD", std::u32string(1, U'\0'), U"\u001F", U"\u007F", U"\u0080", U"\u00A0", U"\u3000",
    U"\U0001FAE9", U"\u1C89", U"xn--", U"xn--nxa", U"0x", U"0", U"00", U"255", U"256",
    U"4294967295", U"4294967296", U"0xffffffff", U"::", U"[::1]", U"[1:2::3]", U"[::ffff:1.2.3.4]",
    U"1.2.3.4", U"1.2.3", U"09", U":8080", U":0", U":65535", U":65536", U":80", U":443", U":21",
    U"a-", U"-a", U"ab--c", U"_", U"*", U"~", U"!", U"$", U"&", U"=", U"+", U";", U",",
};

inline const std::vector<std::u32string> SCHEMES = {
    U"http", U"HTTP", U"hTtPs", U"https", U"ws", U"wss", U"ftp", U"file", U"FILE", U"foo", U"sc",
    U"non-special", U"javascript", U"data", U"mailto", U"a+b-c.d", U"1http", U"ht tp", U"h\u00FCttp", U"",
};

inline const std::vector<std::u32string> HOSTS = {
    U"example.com", U"EXAMPLE.COM", U"münchen.de", U"xn--mnchen-3ya.de", U"東京.jp", U"ß.com",
    U"faß.de", U"\u0627\u0644\u0639\u0631\u0628\u064A\u0629.example", U"a\u200Db.com",
    U"\u05D0\u05D1.\u05D2", U"127.0.0.1", U"127.1", U"0x7f.1", U"0177.0.0.1", U"2130706433",
    U"1.2.3.4.5", U"1.2.3.256", U"0x100000000", U"[::1]", U"[0:0:0:0:0:0:0:1]", U"[1::2:3:4]",
    U"[::127.0.0.1]", U"[1:2:3:4:5:6:7:8:9]", U"[::1", U"exa mple.com", U"exa%20mple.com",
    U"%65xample.com", U"ex%ample.com", U"local host", U"localhost", U"LOCALHOST", U"",
    U"\uFF45xample.com", U"example.com.", U"..", U"a..b", U"1.2.3.09", U"foo.0x", U"foo.09",
    U"\U0001FAE9.example",
};

class InputGenerator {
 public:
  explicit InputGenerator(std::uint64_t seed) : engine_(seed) {}

  // `count` inputs mutated from the given seeds and the product links.
  std::vector<std::string> generate(const std::vector<std::u32string>& seeds, std::size_t count) {
    std::vector<std::u32string> bases = seeds;
    bases.insert(bases.end(), PRODUCT_LINKS.begin(), PRODUCT_LINKS.end());
    std::vector<std::string> out;
    out.reserve(count);
    while (out.size() < count) {
      std::u32string text = pick(bases);
      const std::size_t mutations = 1 + below(3);
      for (std::size_t i = 0; i < mutations; ++i) mutate(text);
      out.push_back(to_utf8(text));
    }
    return out;
  }

  // Decodes valid UTF-8 (the suite's inputs).
  static std::u32string from_utf8(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
      UChar32 c;
      U8_NEXT_UNSAFE(text.data(), i, c);
      out += static_cast<char32_t>(c);
    }
    return out;
  }

  static std::string to_utf8(std::u32string_view text) {
    std::string out;
    for (const char32_t c : text) {
      char bytes[U8_MAX_LENGTH];
      std::int32_t length = 0;
      U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(c));
      out.append(bytes, static_cast<std::size_t>(length));
    }
    return out;
  }

 private:
  // The engine's output sequence is fixed by the C++ standard; the distributions are not, so
  // this draws by plain modulo.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(engine_() % n); }
  const std::u32string& pick(const std::vector<std::u32string>& items) { return items[below(items.size())]; }

  void mutate(std::u32string& text) {
    const std::size_t position = below(text.size() + 1);
    switch (below(7)) {
      case 0:
      case 1:
        text.insert(position, pick(PIECES));
        break;
      case 2:  // delete a short range
        text.erase(position, below(4) + 1);
        break;
      case 3: {  // flip the case of a short ASCII range
        for (std::size_t i = position; i < text.size() && i < position + 4; ++i) {
          if (text[i] >= 'a' && text[i] <= 'z') text[i] -= 32;
          else if (text[i] >= 'A' && text[i] <= 'Z') text[i] += 32;
        }
        break;
      }
      case 4: {  // a new scheme
        const std::size_t colon = text.find(U':');
        text = pick(SCHEMES) + (colon == std::u32string::npos ? U":" + text : text.substr(colon));
        break;
      }
      case 5: {  // a new host, with or without the authority's slashes
        const std::size_t start = text.find(U"//");
        const std::size_t from = start == std::u32string::npos ? text.find(U':') : start + 2;
        if (from == std::u32string::npos) break;
        const std::size_t skip = start == std::u32string::npos ? 1 : 0;
        std::size_t end = text.find_first_of(U"/?#\\", from + skip);
        if (end == std::u32string::npos) end = text.size();
        text = text.substr(0, from + skip) + (skip ? U"//" : U"") + pick(HOSTS) + text.substr(end);
        break;
      }
      case 6: {  // repeat a short range
        const std::u32string part = text.substr(position, below(6) + 1);
        text.insert(position, part);
        break;
      }
    }
  }

  std::mt19937_64 engine_;
};

}  // namespace kelmo::url_check
