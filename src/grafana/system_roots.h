// The host's trusted root certificates, found as Go's crypto/x509 finds them
// on Linux, so that TLS trust does not hang on the path compiled into the
// build machine's libcurl (which a Grafana host may not have).
//
// SSL_CERT_FILE replaces Go's list of bundle files, of which the first one
// that can be read is used; SSL_CERT_DIR (colon-separated) replaces its list
// of directories, whose files are all read (links to a name in the same
// directory, the hashed aliases, are skipped as Go skips them). Certificates
// come from PEM "CERTIFICATE" blocks without headers; a block that does not
// hold one certificate is skipped; each certificate counts once.
//
// systemRoots() loads the process's roots once, from its environment, which
// does not change while it runs; the rest are plain values.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace grafana {

struct RootLocations {
  std::vector<std::string> files;  // the first one that can be read is used
  std::vector<std::string> dirs;   // every file of each is read
};

// The locations for the values of SSL_CERT_FILE and SSL_CERT_DIR; an empty
// value counts as unset, as in Go.
RootLocations rootLocations(std::string_view certFile, std::string_view certDir);

class TrustedRoots {
 public:
  // Adds the certificates of a PEM text; returns how many were new.
  size_t addPem(std::string_view text);
  size_t size() const { return der_.size(); }
  bool empty() const { return der_.empty(); }
  // All of them as one PEM bundle, in the order they were found.
  const std::string& pem() const { return pem_; }

 private:
  std::set<std::string, std::less<>> der_;
  std::string pem_;
};

// Missing or unreadable locations are skipped: no roots is the caller's to report.
TrustedRoots loadRoots(const RootLocations& where);

// The process's roots, loaded on first use.
std::shared_ptr<const TrustedRoots> systemRoots();

}  // namespace grafana
