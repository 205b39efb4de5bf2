// demo-backend: a stand-in for Grafana that answers with what it received.
//   demo-backend -listen 127.0.0.1:3000 [-name b1] [-cert cert.pem -key key.pem]
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "demo/backend/backend.h"

namespace {

// An unreadable file yields empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  demo::BackendOptions opts;
  std::string cert, key;
  // Flags come in pairs; a final flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "-listen") {
      opts.listen = argv[i + 1];
    } else if (flag == "-name") {
      opts.name = argv[i + 1];
    } else if (flag == "-cert") {
      cert = argv[i + 1];
    } else if (flag == "-key") {
      key = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s -listen host:port [-name name] [-cert cert.pem -key key.pem]\n", argv[0]);
      return 2;
    }
  }
  // The key file is read only when a certificate is given.
  if (!cert.empty()) {
    opts.cert_pem = ReadFile(cert);
    opts.key_pem = ReadFile(key);
  }
  std::signal(SIGINT, SIG_DFL);  // a shell may have started us with it ignored
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before Start, so the pool threads inherit the mask and the signals wait for sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto backend = demo::Backend::Start(opts);
  if (!backend) {
    std::fprintf(stderr, "demo-backend: %s\n", backend.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "demo-backend %s listening on port %u\n", opts.name.c_str(), (*backend)->port());
  int sig = 0;
  // Returning destroys the backend, which stops and joins its threads.
  sigwait(&set, &sig);
  return 0;
}
