/*
 * Checks uuid recognition in three forms and conversion to the canonical form. Canonical needs 32
 * hex digits in either case, with hyphens exactly in the 8-4-4-4-12 places. HyphensOptional also
 * accepts some or all of those hyphens left out, but none elsewhere. HyphensAnywhere accepts any
 * number of hyphens in any place, as long as exactly 32 hex digits remain. Braces, underscores and
 * other characters fail all three forms.
 */
#include <gtest/gtest.h>

#include "common/uuid.h"

namespace vyr {
namespace {

TEST(Uuid, FormsOfWriting) {
  struct Case {
    const char* text;
    bool canonical, hyphensOptional, hyphensAnywhere;
  };
  for (const Case& c : {
           Case{"aacfd53d-9789-48f9-b5a8-b87099b4a450", true, true, true},
           Case{"AACFD53D-9789-48F9-B5A8-B87099B4A450", true, true, true},  // upper case
           Case{"aAcFd53d-9789-48f9-b5A8-b87099b4a450", true, true, true},  // mixed case
           Case{"aacfd53d978948f9b5a8b87099b4a450", false, true, true},
           Case{"aacfd53d9789-48f9b5a8-b87099b4a450", false, true, true},
           Case{"aacfd53d-9789-48f9-b5a8-b87099b4a45", false, false, false},    // a digit short
           Case{"aacfd53d-9789-48f9-b5a8-b87099b4a4500", false, false, false},  // a digit more
           Case{"aacfd53d--9789-48f9-b5a8-b87099b4a450", false, false, true},   // two hyphens
           Case{"aacfd53-d9789-48f9-b5a8-b87099b4a450", false, false, true},    // hyphen misplaced
           Case{"-aacfd53d978948f9b5a8b87099b4a450-", false, false, true},
           Case{"gacfd53d-9789-48f9-b5a8-b87099b4a450", false, false, false},   // not hexadecimal
           Case{"aacfd53d_9789_48f9_b5a8_b87099b4a450", false, false, false},
           Case{"{aacfd53d-9789-48f9-b5a8-b87099b4a450}", false, false, false},
           Case{"", false, false, false},
           Case{"not-a-uuid", false, false, false},
       }) {
    // The one-argument call must agree with the Canonical column, so Canonical is the default
    // form.
    EXPECT_EQ(LooksLikeUuid(c.text), c.canonical) << c.text;
    EXPECT_EQ(LooksLikeUuid(c.text, UuidForm::Canonical), c.canonical) << c.text;
    EXPECT_EQ(LooksLikeUuid(c.text, UuidForm::HyphensOptional), c.hyphensOptional) << c.text;
    EXPECT_EQ(LooksLikeUuid(c.text, UuidForm::HyphensAnywhere), c.hyphensAnywhere) << c.text;
  }
}

TEST(Uuid, CanonicalForm) {
  const std::string want = "aacfd53d-9789-48f9-b5a8-b87099b4a450";
  // Accepted: the canonical text in either case, 32 bare digits, the canonical text in braces, and
  // the canonical text after "urn:uuid:". All of them come out lower-case and hyphenated.
  for (const char* text : {"aacfd53d-9789-48f9-b5a8-b87099b4a450", "AACFD53D-9789-48F9-B5A8-B87099B4A450",
                           "aacfd53d978948f9b5a8b87099b4a450", "{aacfd53d-9789-48f9-b5a8-b87099b4a450}",
                           "{AACFD53D-9789-48F9-B5A8-B87099B4A450}", "urn:uuid:aacfd53d-9789-48f9-b5a8-b87099b4a450"}) {
    EXPECT_EQ(CanonicalUuid(text), want) << text;
  }
  // Braces and the urn prefix are accepted only around the hyphenated form, and only one of them
  // at a time. Partial hyphens, an unmatched brace and any other prefix are refused.
  for (const char* text : {"", "aacfd53d-9789-48f9-b5a8-b87099b4a45", "aacfd53d9789-48f9b5a8-b87099b4a450",
                           "aacfd53d-9789-48f9-b5a8-b87099b4a45g", "aacfd53d-9789-48f9-b5a8_b87099b4a450",
                           "{aacfd53d-9789-48f9-b5a8-b87099b4a450", "urn:uuid:{aacfd53d978948f9b5a8b87099b4a450}",
                           "{aacfd53d978948f9b5a8b87099b4a450}", "urn:uuid:aacfd53d978948f9b5a8b87099b4a450",
                           "uuid:aacfd53d-9789-48f9-b5a8-b87099b4a450x"}) {
    EXPECT_EQ(CanonicalUuid(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace vyr
