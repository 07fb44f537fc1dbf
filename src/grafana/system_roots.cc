/*
 * Gathers the root certificates a Linux host trusts into one PEM bundle without duplicates.
 * rootLocations turns two environment values into candidate paths, loadRoots reads the first
 * readable file and then the directories, and TrustedRoots::addPem picks the usable blocks out of
 * each text. A block it keeps has passed decodeBase64 and isCertificate and is written anew by
 * encodePem, so the set of raw bytes and the PEM text grow together. systemRoots runs this chain
 * once and hands the same object to each caller.
 */
#include "grafana/system_roots.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <dirent.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

namespace grafana {

namespace {

// Go's lists for Linux, in its order.
const char* const kCertFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                             // OpenSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine
};
const char* const kCertDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with padding; blanks and line breaks between characters
// are ignored, as Go's PEM reader ignores them.
std::optional<std::string> decodeBase64(std::string_view text) {
  // The accumulator is not cleared between bytes: old bits shift out at the top, and only the
  // lowest unread ones count. For "TQ==" the values 19 and 16 make acc 1232 with 12 bits, so the
  // byte is 1232 >> 4 = 77, 'M', and the last four bits are dropped.
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t chars = 0, padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    ++chars;
    if (c == '=') {
      ++padding;
      continue;
    }
    auto v = kAlphabet.find(c);
    // Once a '=' has been seen, only more padding or blanks may follow, so "TQ=A" fails here.
    if (v == std::string_view::npos || padding > 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Padding counts towards the groups of four: "TQ" fails on its length, "T===" on its three
  // padding signs.
  if (chars % 4 != 0 || padding > 2) return std::nullopt;
  return out;
}

std::string encodePem(std::string_view der) {
  std::string b64;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // Three bytes become four characters, with '=' for those that have no input. A single last byte
  // 77 gives n = 0x4D0000, indexes 19 and 16, and so "TQ==".
  for (size_t i = 0; i < der.size(); i += 3) {
    uint32_t n = p[i] << 16;
    if (i + 1 < der.size()) n |= p[i + 1] << 8;
    if (i + 2 < der.size()) n |= p[i + 2];
    b64.push_back(kAlphabet[(n >> 18) & 63]);
    b64.push_back(kAlphabet[(n >> 12) & 63]);
    b64.push_back(i + 1 < der.size() ? kAlphabet[(n >> 6) & 63] : '=');
    b64.push_back(i + 2 < der.size() ? kAlphabet[n & 63] : '=');
  }
  std::string pem(kBegin);
  pem += '\n';
  for (size_t i = 0; i < b64.size(); i += 64) pem.append(b64, i, 64).push_back('\n');
  pem.append(kEnd).push_back('\n');
  return pem;
}

// Whether the bytes are exactly one certificate that OpenSSL reads: one bad
// block in the bundle would make libcurl refuse all of it.
bool isCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves p past what it parsed, so the final comparison refuses a certificate with bytes
  // after it. p points into der, not into the freed object.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return false;
  X509_free(cert);
  return p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
}

// An empty regular file gives an empty text, not nullopt, so loadRoots counts it as read.
std::optional<std::string> readFile(const std::string& path) {
  struct stat st;
  // Only regular files (links followed): a FIFO would block the read.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// A directory's entries by name, without links to a name in the same directory.
std::vector<std::string> uniqueEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      // readlink does not terminate the target, hence the explicit length. "root.pem" has no slash
      // and is skipped; "../store/root.pem" is kept for readFile to follow.
      if (n >= 0 && std::string_view(target, static_cast<size_t>(n)).find('/') == std::string_view::npos) continue;
    }
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order; sorting keeps the bundle's order the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

RootLocations rootLocations(std::string_view certFile, std::string_view certDir) {
  RootLocations where;
  if (!certFile.empty())
    where.files.emplace_back(certFile);
  else
    where.files.assign(std::begin(kCertFiles), std::end(kCertFiles));
  if (certDir.empty()) {
    where.dirs.assign(std::begin(kCertDirs), std::end(kCertDirs));
  } else {
    // "/a:/b" gives "/a" up to the colon at 2, then "/b" from 3, where substr cuts the huge count
    // at the end of the text.
    for (size_t pos = 0;;) {
      size_t colon = certDir.find(':', pos);
      where.dirs.emplace_back(certDir.substr(pos, colon - pos));
      if (colon == std::string_view::npos) break;
      pos = colon + 1;
    }
  }
  return where;
}

size_t TrustedRoots::addPem(std::string_view text) {
  size_t added = 0;
  // The search goes on right after the begin marker, not after the block, so a begin without an
  // end cannot swallow the good block that follows it.
  for (size_t pos = 0; (pos = text.find(kBegin, pos)) != std::string_view::npos; pos += kBegin.size()) {
    // The markers stand on lines of their own.
    if (pos > 0 && text[pos - 1] != '\n') continue;
    size_t body = pos + kBegin.size();
    size_t lineEnd = text.find('\n', body);
    if (lineEnd == std::string_view::npos ||
        text.substr(body, lineEnd - body).find_first_not_of(" \t\r") != std::string_view::npos)
      continue;
    // Starting at lineEnd lets one line break serve both markers. In an empty block end equals
    // lineEnd, and the check below keeps the length from wrapping around.
    size_t end = text.find(std::string("\n").append(kEnd), lineEnd);
    // With no end marker from here on, a later begin marker could not have one either.
    if (end == std::string_view::npos) break;
    std::string_view encoded = end > lineEnd ? text.substr(lineEnd + 1, end - lineEnd - 1) : std::string_view{};
    // A line with a colon is a PEM header, which a root's block does not have.
    if (encoded.find(':') != std::string_view::npos) continue;
    auto der = decodeBase64(encoded);
    if (!der || !isCertificate(*der) || der_.contains(*der)) continue;
    // Encode before the insert, which moves the bytes away.
    pem_ += encodePem(*der);
    der_.insert(std::move(*der));
    ++added;
  }
  return added;
}

TrustedRoots loadRoots(const RootLocations& where) {
  TrustedRoots roots;
  for (const auto& file : where.files) {
    if (auto text = readFile(file)) {
      roots.addPem(*text);
      break;
    }
  }
  for (const auto& dir : where.dirs)
    for (const auto& name : uniqueEntries(dir))
      if (auto text = readFile(dir + "/" + name)) roots.addPem(*text);
  return roots;
}

std::shared_ptr<const TrustedRoots> systemRoots() {
  // The language runs this initializer once, even when several threads arrive together; later
  // changes to the environment have no effect.
  static const auto roots = [] {
    auto env = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string_view(v ? v : "");
    };
    return std::make_shared<const TrustedRoots>(loadRoots(rootLocations(env("SSL_CERT_FILE"), env("SSL_CERT_DIR"))));
  }();
  return roots;
}

}  // namespace grafana
