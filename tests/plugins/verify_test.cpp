// Install links, catalogue files and the checksum and signature test, with keys
// and signatures made here.
#include "plugin_fixtures.hpp"
#include "plugins/plugins.hpp"

using namespace quelp;
using namespace quelp::testing;

namespace {

TEST(InstallLink, Table) {
  // The scheme matches in any case, but an id must be lower case. Percent escapes are decoded in
  // names and values before the checks: "st%65ms" gives "stems" and "i%64" counts as "id", while
  // "my%5Fpack" becomes "my_pack" and fails on the underscore. A plus turns into a space, which no
  // id may hold. The first of two ids wins, and user, password, port and fragment are ignored.
  struct Case {
    std::string link, result;  // result: the id, or the error text
  } cases[] = {
      {"quelp://plugin/install?id=deconstruct", "deconstruct"},
      {"QUELP://plugin/install?id=deconstruct", "deconstruct"},
      {"quelp://plugin/install?id=Deconstruct", "nieprawidłowa nazwa dodatku"},
      {"quelp://plugin/install?id=" + std::string(65, 'a'), "nieprawidłowa nazwa dodatku"},
      {"quelp://plugin/install?id=", "nieprawidłowa nazwa dodatku"},
      {"quelp://plugin/install?id=my%5Fpack", "nieprawidłowa nazwa dodatku"},
      {"quelp://plugin/install?id=a+b", "nieprawidłowa nazwa dodatku"},
      {"quelp://plugin/install?id=st%65ms", "stems"},
      {"quelp://plugin/install?i%64=stems", "stems"},
      {"quelp://plugin/install?x=1&id=first&id=second", "first"},
      {"quelp://plugin/install?id=a#frag", "a"},
      {"quelp://user:pw@plugin:99/install?id=a", "a"},
      {"quelp://plugin/remove?id=x", "nieznane polecenie w linku Quelp"},
      {"quelp://skin/install?id=x", "nieznane polecenie w linku Quelp"},
      {"quelp://plugin/install/?id=x", "nieznane polecenie w linku Quelp"},
      {"https://plugin/install?id=x", "nieznane polecenie w linku Quelp"},
      {"quelp://plugin/install?name=x", "link nie zawiera nazwy dodatku"},
      {"quelp://plugin/install", "link nie zawiera nazwy dodatku"},
      {"quelp://plugin/install?ids=x", "link nie zawiera nazwy dodatku"},
      {"not a link", "nieprawidłowy link Quelp"},
      {"", "nieprawidłowy link Quelp"},
  };
  for (auto& c : cases) {
    auto r = plugins::web_install_request(c.link);
    // Success and failure share one column, so a row also fails if an error text comes back where
    // an id was due.
    EXPECT_EQ(r ? *r : r.error(), c.result) << c.link;
  }
}

TEST(FormDecode, Values) {
  // The last escape has only one hex digit, so it stays as written. Broken escapes are kept rather
  // than refused, and decoding goes on after them.
  EXPECT_EQ(plugins::form_decode("a+b%20c%2"), "a b c%2");
  EXPECT_EQ(plugins::form_decode("%zz%41"), "%zzA");
  EXPECT_EQ(plugins::form_decode("%"), "%");
}

TEST(Catalogue, FileNames) {
  for (std::string ok : {"stems-1.2_linux.zip", "a.zip", "X.zip"}) EXPECT_TRUE(plugins::valid_file_name(ok)) << ok;
  // A name needs something before ".zip", the suffix is case-sensitive, and a leading dot, a slash
  // or a space rules it out.
  for (std::string bad : {".zip", "a.ZIP", "../x.zip", "pack.zip.sig", "my pack.zip", "", "zip", "a/b.zip", ".a.zip"})
    EXPECT_FALSE(plugins::valid_file_name(bad)) << bad;
}

TEST(Catalogue, IndexAndChoice) {
  // The digest and signature here are not well formed, yet the index parses: it needs these
  // members to be present, and their content is judged later by verify.
  const std::string pkg = R"({"file":"a.zip","sha256":"00","signature":"s"})";
  auto any = plugins::parse_index(R"({"id":"a","packages":{"any":)" + pkg + "}}");
  ASSERT_TRUE(any) << any.error();
  ASSERT_NE(plugins::choose(*any), nullptr);
  // "any" is listed first, but the exact platform wins. The unknown member "x" does no harm.
  auto both = plugins::parse_index(R"({"packages":{"any":{"file":"any.zip","sha256":"","signature":""},)"
                                   R"("linux-x86_64":)" + pkg + R"(},"id":"a","x":1})");
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(plugins::choose(*both)->file, "a.zip");
  // An index with no package for this platform is still valid, so choose answers with null and its
  // caller has to check.
  auto windows = plugins::parse_index(R"({"id":"a","packages":{"windows-x86_64":)" + pkg + "}}");
  ASSERT_TRUE(windows);
  EXPECT_EQ(plugins::choose(*windows), nullptr);
  // In turn: no packages, no id, a package without digest and signature, packages of the wrong
  // type, a repeated key, a second document after the first, and a top level that is no object.
  for (std::string bad : {R"({"id":"a"})", R"({"packages":{}})", R"({"id":"a","packages":{"any":{"file":"a.zip"}}})",
                          R"({"id":"a","packages":[]})", R"({"id":"a","id":"b","packages":{}})",
                          R"({"id":"a","packages":{}} {})", "[]"})
    EXPECT_FALSE(plugins::parse_index(bad)) << bad;
}

TEST(Base64, Strict) {
  // The second argument is the exact decoded length, not an upper bound.
  EXPECT_EQ(plugins::base64_exact("QUJD", 3), "ABC");
  struct Case {
    std::string text;
    std::size_t size;
  } refused[] = {
      {"QUI", 2},        // no padding
      {"QUI=", 2},       // fine...
      {"QUJ=", 2},       // ...but here the trailing bits are not zero
      {"QUJD====", 3},   // padding where none belongs
      {"QU JD", 3},      // an inner space
      {"QUJD\n", 3},     // a line break (only the signature is trimmed)
      {"QUJD", 2},       // the wrong length
      {"QUJDRA==", 3},   // longer than wanted
      {"QUJD-_==", 5},   // the URL-safe alphabet
  };
  for (auto& c : refused) {
    if (c.text == "QUI=") {
      EXPECT_EQ(plugins::base64_exact(c.text, c.size), "AB");
      continue;
    }
    EXPECT_FALSE(plugins::base64_exact(c.text, c.size)) << c.text;
  }
}

// S + L: the same signature with a non-canonical scalar.
std::string add_group_order(std::string sig) {
  // Little-endian, like the scalar in the last 32 bytes of the signature; the first 32 bytes stay
  // untouched.
  static const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // The cast stops a negative char from spoiling the sum. For example 0xff + 0xed = 0x1ec stores
    // 0xec and carries 1.
    unsigned v = unsigned(static_cast<unsigned char>(sig[32 + i])) + L[i] + carry;
    sig[32 + i] = char(v & 0xff);
    carry = v >> 8;
  }
  return sig;
}

TEST(Verify, SignaturesMadeHere) {
  Keys keys, other;
  const std::string package = make_zip(visual_pack("waves"));
  const std::string digest = plugins::sha256_hex(package);
  std::string changed = package;
  // A single flipped bit, with the size unchanged.
  changed[changed.size() / 2] ^= 1;
  const std::string sig = keys.sign(package);
  const std::string key = keys.public_b64();
  auto raw = keys.sign_raw(package);
  auto plus_l = add_group_order(raw);
  // 1 followed by 31 zeros has the right length for a key, so its refusal shows that the value is
  // checked too.
  unsigned char identity[32] = {1};

  const std::string mismatch = "podpis dodatku się nie zgadza — instalacja odrzucona";
  // An empty `error` means the package must be accepted. Blanks around the signature are trimmed,
  // but the key must be exact. The 40-character key decodes to 30 bytes instead of 32, and the key
  // used as a signature is valid base64 of the wrong length.
  struct Case {
    const char* what;
    std::string bytes, digest, sig, key, error;
  } cases[] = {
      {"valid", package, digest, sig, key, ""},
      {"trailing line break", package, digest, sig + "\r\n", key, ""},
      {"leading space", package, digest, " " + sig, key, ""},
      {"one byte changed", changed, digest, sig, key, "suma kontrolna pobranego dodatku się nie zgadza"},
      {"one byte changed, digest recomputed", changed, plugins::sha256_hex(changed), sig, key, mismatch},
      {"S + L", package, digest, Keys::b64(reinterpret_cast<const unsigned char*>(plus_l.data()), 64), key, mismatch},
      {"another key's signature", package, digest, other.sign(package), key, mismatch},
      {"identity key", package, digest, sig, Keys::b64(identity, 32), "uszkodzony klucz podpisu w programie"},
      {"key with a line break", package, digest, sig, key + "\n", "uszkodzony klucz podpisu w programie"},
      {"short key", package, digest, sig, key.substr(0, 40), "uszkodzony klucz podpisu w programie"},
      {"signature without padding", package, digest, sig.substr(0, sig.size() - 2), key,
       "dodatek nie ma prawidłowego podpisu"},
      {"32-byte signature", package, digest, key, key, "dodatek nie ma prawidłowego podpisu"},
  };
  // The order of checks shows in the texts: a changed package with the old digest fails on the
  // checksum, and only with a recomputed digest does it get as far as the signature.
  for (auto& c : cases) {
    auto r = plugins::verify(c.bytes, c.digest, c.sig, c.key);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.what;
  }
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
