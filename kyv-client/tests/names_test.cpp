// The rule for names a sender chooses: what the sender is told, and the safe name the
// recipient saves under instead.
#include <gtest/gtest.h>

#include <string>

#include "kyv_client/names.hpp"
#include "kyv_client/open.hpp"

namespace {

namespace names = kyv_client::names;
using names::Place;

TEST(Names, TheSenderIsToldWhatToRename) {
  const struct {
    std::string name;
    bool folder;
    std::string message;
  } cases[] = {
      {".bashrc", false, "Names beginning with a dot can't be sent: rename .bashrc first"},
      {".config.zip", true, "Names beginning with a dot can't be sent: rename .config first"},
      {"backup..zip", true, "Names ending with a dot or a space can't be sent: rename backup. first"},
      {"notes ", false, "Names ending with a dot or a space can't be sent: rename notes  first"},
      {"why?.txt", false, "Names with ? in them can't be sent: rename why?.txt first"},
      {"a|b.txt", false, "Names with | in them can't be sent: rename a|b.txt first"},
      {"say \"hi\".txt", false, "Names with \" in them can't be sent: rename say \\\"hi\\\".txt first"},
      {"a:b", false, "Names with : in them can't be sent: rename a:b first"},
      {"tab\there", false,
       "Names with control characters such as tabs or line breaks can't be sent: rename tab\\there first"},
      {"evil\xE2\x80\xAEtxt.exe", false,
       "Names with characters that change the direction of text can't be sent: rename evil\\u{202e}txt.exe first"},
      {"nul.txt", false,
       "Names such as CON, PRN, AUX, NUL, COM1 or LPT1, whatever follows the dot, stand for devices on some "
       "computers and can't be sent: rename nul.txt first"},
      {std::string(256, 'a'), false,
       "Names longer than 255 bytes can't be sent: rename " + std::string(256, 'a') + " first"},
      // The zip's name must fit too.
      {std::string(252, 'a') + ".zip", true,
       "Names longer than 251 bytes can't be sent: rename " + std::string(252, 'a') + ".zip first"},
      {"a/b", false, "Names holding a \"/\" can't be sent: rename a/b first"},
  };
  for (const auto& c : cases) {
    // The third argument is the name the message shows. A folder travels as a zip, so
    // ".config.zip" is shown as .config. The 256-byte zip name is over the 200 cut-off here and is
    // passed as it stands, which is why its message keeps ".zip".
    auto r = names::check_sendable(c.name, c.folder, c.folder && c.name.size() < 200 ? kyv_client::open::folder_name(c.name) : c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), kyv_client::ClientError::Kind::Invalid);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Near misses that must stay sendable: dots inside a name, com10 beside the device name COM1,
  // and a letter outside ASCII.
  for (std::string_view ok : {"report.pdf", "a b.txt", "x..y", "com10.txt", "Übersicht"})
    EXPECT_TRUE(names::check_sendable(ok, false, ok)) << ok;
  EXPECT_TRUE(names::check_sendable("Photos.zip", true, "Photos"));
}

TEST(Names, SafeNamesPassTheRuleAndStayVisible) {
  const struct {
    std::string name;
    // The place sets the limit: a folder gets 251 bytes, a file 255, which leaves four for ".zip".
    Place place;
    std::string safe;
  } cases[] = {
      {".bashrc", Place::File, "_bashrc"},
      {"...", Place::File, "___"},
      {"backup.", Place::Folder, "backup_"},
      {"a b .", Place::File, "a b__"},
      {"CON", Place::File, "_CON"},
      {"lpt1.txt", Place::File, "_lpt1.txt"},
      {"x\x01y\xE2\x80\xAEz", Place::File, "x_y_z"},
      {"q?<>|*:\\\"", Place::File, "q________"},
      // Cut to the limit, and the cut's end is no dot.
      {std::string(250, 'a') + " ....", Place::Folder, std::string(250, 'a') + "_"},
  };
  for (const auto& c : cases) {
    // In the last case 250 letters, a space and four dots make 255 bytes. The cut to 251 leaves
    // the space at the end, and that becomes "_". U+202E is three bytes but turns into one "_".
    const std::string safe = names::safe_name(c.name, c.place);
    EXPECT_EQ(safe, c.safe) << c.name;
    // Unlike check_sendable, check gives a false value when the name is fine, so a safe name must
    // come out false here.
    EXPECT_FALSE(names::check(safe, c.place)) << safe;
  }
}

}  // namespace
