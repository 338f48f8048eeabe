// The CTest fixture steps around a test program that needs PostgreSQL.
//   pg_test_cluster start STATE   starts a cluster and writes "url\n<url>\n<dir>\n" to STATE,
//                                 or "unavailable\n<reason>\n" when none can be had (exit 0:
//                                 the cases then skip with that reason)
//   pg_test_cluster stop STATE    stops the cluster named in STATE and removes STATE
// Exit codes: 0 done, 1 the server failed to start, 2 bad arguments.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "support/pg_cluster.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pg_test_cluster start|stop STATE\n";
    return 2;
  }
  const std::string_view cmd = argv[1];
  const std::filesystem::path state = argv[2];
  if (cmd == "start") {
    if (std::filesystem::exists(state)) {  // left by an interrupted run
      std::ifstream in(state);
      std::string kind, url, dir;
      std::getline(in, kind);
      std::getline(in, url);
      std::getline(in, dir);
      if (kind == "url" && !dir.empty()) corvane::test::PgCluster::stop_at(dir);
    }
    auto c = corvane::test::PgCluster::start(/*watch=*/false);
    std::ofstream out(state, std::ios::trunc);
    if (!c) {
      const bool absent = c.error().rfind("no initdb", 0) == 0;
      out << "unavailable\n" << c.error() << "\n";
      std::cerr << "PostgreSQL unavailable: " << c.error() << "\n";
      return absent ? 0 : 1;
    }
    (*c)->release();
    out << "url\n" << (*c)->url() << "\n" << (*c)->dir().string() << "\n";
    return 0;
  }
  if (cmd == "stop") {
    std::ifstream in(state);
    std::string kind, url, dir;
    std::getline(in, kind);
    std::getline(in, url);
    std::getline(in, dir);
    in.close();
    if (kind == "url" && !dir.empty()) corvane::test::PgCluster::stop_at(dir);
    std::filesystem::remove(state);
    return 0;
  }
  std::cerr << "usage: pg_test_cluster start|stop STATE\n";
  return 2;
}
