#include <gtest/gtest.h>

#include "common/error.h"
#include "common/uuid.h"
#include "common/values.h"

namespace vyr {
namespace {

TEST(ModelStoreUrl, ParsesExactlyOneSeparator) {
  struct Case {
    const char* text;
    bool ok;
    const char* store;
    const char* path;
  } cases[] = {
      {"local://a/b.vyr", true, "local", "a/b.vyr"},
      {"uuid://abc", true, "uuid", "abc"},
      {"://x", true, "", "x"},
      {"local://", true, "local", ""},
      {"local:/a", false, "", ""},
      {"a://b://c", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The fields start as "old", which shows that a refused parse leaves both fields empty and an
    // accepted one sets both.
    ModelStoreURL url{"old", "old"};
    Error err = url.Parse(c.text);
    EXPECT_EQ(err.ok(), c.ok);
    EXPECT_EQ(url.Store, c.store);
    EXPECT_EQ(url.Path, c.path);
    if (!c.ok) {
      EXPECT_TRUE(err.is(ErrorKind::UrlFormat));
      EXPECT_EQ(err.message(), "Input model URL format is invalid");
    } else {
      // For accepted texts, String rebuilds exactly the text that was parsed.
      EXPECT_EQ(url.String(), c.text);
    }
  }
}

TEST(ModelStoreUrl, InitReturnsValueOrError) {
  auto good = InitModelStoreUrl("incoming://x.step");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->Store, "incoming");
  auto bad = InitModelStoreUrl("nothing");
  EXPECT_TRUE(bad.error().is(ErrorKind::UrlFormat));
}

TEST(ObjectStoreUuid, EqualityNeedsBothFields) {
  // Both fields take part in equality and hashing: the same uuid under two cache kinds gives two
  // distinct keys. String gives the uuid alone.
  ObjectStoreUuid a{"u1", kCacheModel}, b{"u1", kCacheGeometry}, c{"u1", kCacheModel};
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a == c);
  EXPECT_EQ(a.String(), "u1");
  EXPECT_NE(std::hash<ObjectStoreUuid>()(a), std::hash<ObjectStoreUuid>()(b));
}

TEST(Errors, GeometryNotFoundCarriesUuidAndText) {
  Error e = Error::geometryNotFound("g-1");
  EXPECT_TRUE(e.is(ErrorKind::GeometryNotFound));
  EXPECT_EQ(e.message(), "Geom with uuid g-1 does not exist");
  EXPECT_EQ(e.geomUuid(), "g-1");
  // A default-constructed Error converts to false, meaning no error.
  EXPECT_FALSE(Error().operator bool());
}

TEST(Uuid, RandomVersion4LowerCase) {
  std::string a = NewUuid(), b = NewUuid();
  EXPECT_NE(a, b);
  for (const std::string& u : {a, b}) {
    ASSERT_TRUE(LooksLikeUuid(u)) << u;
    // Index 14 holds the version digit 4. Index 19 holds one of 8, 9, a or b, the RFC 4122
    // variant.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    for (char c : u) EXPECT_FALSE(c >= 'A' && c <= 'F');
  }
  EXPECT_FALSE(LooksLikeUuid("not-a-uuid"));
  // Thirty-six hex digits without hyphens have the right length but the wrong shape, so they are
  // refused.
  EXPECT_FALSE(LooksLikeUuid("0123456789abcdef0123456789abcdef0123"));
}

}  // namespace
}  // namespace vyr
