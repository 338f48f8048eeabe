// The program's own semantic switches against a local site: without a weights file that
// matches the build's digest a crawl warns once and completes without page vectors, and
// the similar-pages search says plainly what it needs. HOME and XDG_DATA_HOME are unset
// so that there is no per-user model directory and nothing is ever downloaded.
#include <fstream>

#include <gtest/gtest.h>

#include "seo_analyzer/semantic/model_store.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "seo_analyzer/storage/vectors.hpp"
#include "support/http_test_server.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace {

using corvane::test::ProgramRun;

constexpr const char* kEnv = "-u HOME -u XDG_DATA_HOME -u PELTO_MODEL_PATH";

class SemanticProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string p;
    for (int i = 0; i < 10; ++i) p += "Words about crawling pages and reading their text. ";
    server_.server().Get("/", [p](const httplib::Request&, httplib::Response& r) {
      r.set_content("<html><head><title>Local page</title></head><body><h1>Local</h1><p>" + p + "</p></body></html>",
                    "text/html");
    });
    ASSERT_TRUE(server_.start());
    models_ = dir_.path() / "models";
    std::filesystem::create_directories(models_);
    std::ofstream(models_ / "model.safetensors") << "not the weights this build expects";
  }
  ProgramRun crawl(const std::string& extra) {
    return corvane::test::run_program_in(dir_.path(), kEnv,
                                         "crawl '" + server_.url("/") + "' --rate-limit 0 --db-path crawl.db " + extra);
  }
  corvane::test::TempDir dir_;
  corvane::test::HttpTestServer server_;
  std::filesystem::path models_;
};

TEST_F(SemanticProgram, WithoutAMatchingModelTheCrawlWarnsOnceAndCompletes) {
  const ProgramRun run = crawl("--enable-semantic-analysis --model-path '" + models_.string() + "'");
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const std::string all = run.out + run.err;
  // A build without a digest says so (it could not trust any file); one with a digest
  // finds no file that matches it.
  const std::string warning =
      corvane::seo_analyzer::semantic::model_sha256().empty()
          ? "Failed to initialize database: Semantic storage init failed: this build has no expected SHA-256 for the "
            "semantic model (all-MiniLM-L12-v2/model.safetensors), so it cannot verify a weights file and runs "
            "without page vectors; a build sets the digest with the CMake setting CORVANE_MODEL_SHA256"
          : "Failed to initialize database: Semantic storage init failed: the semantic model "
            "(all-MiniLM-L12-v2/model.safetensors) was not found in " + models_.string();
  const auto first = all.find(warning);
  ASSERT_NE(first, std::string::npos) << all;
  EXPECT_EQ(all.find("Failed to initialize database", first + 1), std::string::npos);
  EXPECT_NE(all.find("Crawl completed"), std::string::npos) << all;
  // The file that did not match is left where the user put it.
  std::ifstream in(models_ / "model.safetensors");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not the weights this build expects");
  auto db = corvane::seo_analyzer::storage::open_crawl_database(dir_.path() / "crawl.db");
  ASSERT_TRUE(db);
  EXPECT_TRUE(corvane::seo_analyzer::storage::select_page_vectors(*db)->empty());
}

TEST_F(SemanticProgram, TheSimilarPagesSearchSaysWhatItNeeds) {
  const ProgramRun plain = crawl("--semantic-query 'crawling pages'");
  EXPECT_EQ(plain.code, 2);
  EXPECT_NE(plain.err.find("--semantic-query searches the page vectors of a crawl with semantic analysis; add "
                           "--enable-semantic-analysis to run it."),
            std::string::npos)
      << plain.err;
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "crawl.db"));  // nothing was crawled

  const ProgramRun without_model =
      crawl("--enable-semantic-analysis --model-path '" + models_.string() + "' --semantic-query 'crawling pages'");
  EXPECT_EQ(without_model.code, 1);
  EXPECT_NE(without_model.err.find("Error: the similar-pages search could not run: the semantic model was not "
                                   "available for this crawl"),
            std::string::npos)
      << without_model.err;
}

}  // namespace
