/*
 * Checks the root loading from the path lists up to whole directories. The PEM cases feed texts
 * straight to TrustedRoots, while the loading cases build real files, directories and links in a
 * TempDir and pass their paths to loadRoots. Results are compared as counts of distinct
 * certificates, so the three certificates from test_certs.h have to differ from each other. The
 * process's own environment and system paths are not read.
 */
#include "grafana/system_roots.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/test_certs.h"

namespace grafana {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testsupport::kOtherRootPem;
using testsupport::kServerCertPem;
using testsupport::kTestRootPem;

// A temporary directory that goes with the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place and returns a pointer into the same buffer, so the
    // template must be a writable string that lives until path_ has copied it.
    std::string tmpl = (fs::temp_directory_path() / "roots-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string write(const std::string& name, const std::string& text) const {
    fs::create_directories((path_ / name).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // path is returned.
    std::ofstream(path_ / name, std::ios::binary) << text;
    return (path_ / name).string();
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

TEST(RootLocations, EnvironmentReplacesGoLists) {
  auto go = rootLocations("", "");
  EXPECT_THAT(go.files, ElementsAre("/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                    "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem",
                                    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"));
  EXPECT_THAT(go.dirs, ElementsAre("/etc/ssl/certs", "/etc/pki/tls/certs"));

  // Each variable replaces only its own list.
  auto file = rootLocations("/x/roots.pem", "");
  // The path need not exist: rootLocations only builds lists and does not touch the disk.
  EXPECT_THAT(file.files, ElementsAre("/x/roots.pem"));
  EXPECT_EQ(file.dirs, go.dirs);
  auto dirs = rootLocations("", "/a:/b");
  EXPECT_EQ(dirs.files, go.files);
  EXPECT_THAT(dirs.dirs, ElementsAre("/a", "/b"));
}

// What Go's AppendCertsFromPEM takes from a text, and what it leaves.
TEST(TrustedRoots, TakesCertificateBlocksOnlyOnceEach) {
  std::string root = kTestRootPem, other = kOtherRootPem;
  std::string crlf;
  // The carriage returns end up behind the begin marker and inside the base64, two places where
  // addPem has to tolerate them.
  for (char c : other) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // The header goes right below the begin line; its colon is what makes addPem pass the block
  // over.
  auto withHeaders = std::string(root).insert(root.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  // Valid base64, but not a certificate.
  const std::string notDer = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // Overwrites two characters inside the first base64 line. '*' is not in the alphabet, so
  // decoding stops there.
  auto brokenBase64 = std::string(root).replace(root.find('\n') + 5, 2, "*!");
  auto otherType = std::string(root);
  // Both markers change, giving "BEGIN TRUSTED CERTIFICATE", which no longer contains the begin
  // marker that addPem looks for.
  for (const char* marker : {"BEGIN ", "END "}) otherType.insert(otherType.find(marker) + strlen(marker), "TRUSTED ");

  // For the case without an end marker, cutting 30 characters takes away the 25 of the marker, a
  // line break and a little of the base64.
  struct Case {
    std::string name, text;
    size_t want;
  } cases[] = {
      {"one", root, 1},
      {"text around blocks and CRLF lines", "Kivo Test Root\n" + root + "\n# other\n" + crlf + "trailing", 2},
      {"the same certificate twice", root + root, 1},
      {"a block with headers", withHeaders, 0},
      {"a block that is no certificate, then a good one", notDer + other, 1},
      {"broken base64", brokenBase64, 0},
      {"another block type", otherType, 0},
      {"a marker inside a line", "x" + root, 0},
      {"no end marker", root.substr(0, root.size() - 30), 0},
  };
  for (const auto& c : cases) {
    TrustedRoots roots;
    EXPECT_EQ(roots.addPem(c.text), c.want) << c.name;
    EXPECT_EQ(roots.size(), c.want) << c.name;
    // The bundle reads back as the same certificates.
    TrustedRoots again;
    EXPECT_EQ(again.addPem(roots.pem()), c.want) << c.name;
  }
}

TEST(LoadRoots, FirstReadableFileAndEveryFileOfTheDirectories) {
  TempDir tmp;
  std::string first = tmp.write("files/first.pem", kTestRootPem);
  std::string second = tmp.write("files/second.pem", kOtherRootPem);
  tmp.write("dir1/a.pem", kOtherRootPem);
  tmp.write("dir1/b.crt", std::string(kServerCertPem) + kTestRootPem);  // any name, duplicates once
  tmp.write("dir1/notes.txt", "no certificates here");
  // A subdirectory is listed like any entry but is not a regular file, so it must neither add
  // roots nor stop the reading.
  fs::create_directory(tmp / "dir1/sub");
  tmp.write("dir2/c", kServerCertPem);
  fs::create_directory(tmp / "empty");

  // In "directories add up", dir1 holds all three certificates and dir2 repeats the server's, so
  // the count is 3, not 4. In "file and directory", the test root and the server certificate make
  // 2.
  struct Case {
    std::string name;
    RootLocations where;
    size_t want;
  } cases[] = {
      {"only the first file that reads", {{first, second}, {}}, 1},
      {"missing files and dirs are skipped", {{tmp / "absent", second}, {tmp / "absent"}}, 1},
      {"a directory is no file", {{tmp / "files", first}, {}}, 1},
      // The file list stops at a readable file even if it holds none.
      {"an empty first file", {{tmp / "dir1/notes.txt", first}, {}}, 0},
      {"directories add up", {{}, {tmp / "dir1", tmp / "dir2"}}, 3},
      {"file and directory", {{first}, {tmp / "dir2"}}, 2},
      {"nothing", {{tmp / "absent"}, {tmp / "empty"}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(loadRoots(c.where).size(), c.want) << c.name;
}

// Debian's /etc/ssl/certs holds links into /usr/share/ca-certificates.
TEST(LoadRoots, LinksToOtherDirectoriesAreFollowed) {
  TempDir tmp;
  std::string target = tmp.write("store/root.pem", kTestRootPem);
  tmp.write("store/other.pem", kOtherRootPem);
  fs::create_directory(tmp / "certs");
  // Both targets contain a slash, one as an absolute path and one as a relative path, so neither
  // counts as an alias.
  fs::create_symlink(target, tmp / "certs/root.pem");
  fs::create_symlink("../store/other.pem", tmp / "certs/other.pem");
  // A target without a slash is taken as an alias and adds nothing to the count.
  fs::create_symlink("missing.pem", tmp / "certs/1a2b3c4d.0");
  EXPECT_EQ(loadRoots({{}, {tmp / "certs"}}).size(), 2u);
}

}  // namespace
}  // namespace grafana
