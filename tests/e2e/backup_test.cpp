// Backups and restores through the real binary: archives taken while the household writes are
// consistent pairs, a restore gives back exactly their records, a tampered archive changes
// nothing, and a restore cut short by kill -9 leaves the old pair or the new one, never a mix.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "backup/archive.h"
#include "core/files.h"
#include "core/json.h"
#include "fake-ollama/fake_ollama.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace orvane {
namespace {

using nlohmann::json;
using testing::Env;
using testing::ServerProcess;

// An entry of a hand-made archive.
struct Entry {
  // Written as the path exactly as given, so a case can put "../store.json" here.
  std::string name;
  // File content, or the link's target when `symlink` is set, because a link entry carries no data
  // of its own.
  std::string bytes;
  bool symlink = false;
  // A negative value means no override: `tarGz` leaves that header as it was written.
  std::int64_t declared_size = -1;  // written into the header in place of the real size
};

// Compresses everything in one `deflate` call. Window bits 31 are 15 for the largest window plus
// 16, which makes zlib write a gzip header and trailer instead of its own. The output buffer is
// sized by `deflateBound`, so `Z_FINISH` can complete in that single call without a loop.
std::string gzip(const std::string& raw) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, raw.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cut the buffer to the bytes that were really written; without this the zero filling would
  // follow the gzip trailer.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A ustar archive of the entries, gzip-compressed. A declared size is patched into the header
// afterwards (with its checksum), so the archive claims more than it holds.
std::string tarGz(const std::vector<Entry>& entries) {
  // The whole uncompressed archive has to fit into these 8 MiB, headers and padding included,
  // because the memory writer cannot grow the buffer.
  std::string raw(8 << 20, '\0');
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_ustar(a);
  archive_write_open_memory(a, raw.data(), raw.size(), &used);
  std::vector<size_t> header_at;
  for (const auto& e : entries) {
    archive_write_finish_entry(a);
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, 0600);
    if (e.symlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.bytes.c_str());
      // A link keeps its target in the header, so its size is zero and no data is written after
      // it.
      archive_entry_set_size(entry, 0);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.bytes.size()));
    }
    header_at.push_back(used);
    archive_write_header(a, entry);
    if (!e.symlink) archive_write_data(a, e.bytes.data(), e.bytes.size());
    archive_entry_free(entry);
  }
  // Closing flushes what is still buffered and writes the end of the archive, so `used` is final
  // only after it. The resize below therefore has to come after the close.
  archive_write_close(a);
  archive_write_free(a);
  raw.resize(used);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].declared_size < 0) continue;
    char* header = raw.data() + header_at[i];
    // The size field starts at offset 124 and holds 11 octal digits; the terminating zero of
    // `c_str` makes up the 12 bytes copied. The 2 GB case, 2 << 30 = 2147483648, becomes
    // 20000000000, which just fills the 11 digits.
    std::string size = fmt::format("{:011o}", entries[i].declared_size);
    std::memcpy(header + 124, size.c_str(), 12);
    // The checksum is the sum of all 512 header bytes with its own 8-byte field counted as spaces,
    // so the field is blanked before the sum is taken.
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (int k = 0; k < 512; ++k) sum += static_cast<unsigned char>(header[k]);
    std::string check = fmt::format("{:06o}", sum);
    // Six octal digits and a zero byte replace the first seven spaces; the eighth stays a space,
    // which is the usual form of this field.
    std::memcpy(header + 148, check.c_str(), 7);
  }
  return gzip(raw);
}

// Takes a real backup's manifest by value and replaces just its file list, so the counts and index
// details stay while sizes and hashes fit the given bytes. With it a changed state gets past the
// checksum and reaches the check behind it, which the wrong-typed case needs.
std::string manifestFor(backup::Manifest m, const std::string& state, const std::string& index) {
  m.Files = {backup::BackupFile{"store.json", static_cast<std::int64_t>(state.size()),
                                backup::sha256Hex(state)},
             backup::BackupFile{"rag.json", static_cast<std::int64_t>(index.size()),
                                backup::sha256Hex(index)}};
  return orvane::json::encode(m, orvane::json::Indent::Pretty);
}

// Returns the gzip bytes as received, or an empty string when no answer came. It uses `EXPECT`
// because `ASSERT` works only in functions that return void, so the caller goes on after a
// failure.
std::string download(testing::TestClient& c) {
  auto res = c.Get("/api/backup");
  EXPECT_TRUE(res);
  if (!res) return "";
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/gzip");
  return res->body;
}

// Sends the archive as the form field "file". The result goes back unchecked, since some callers
// expect a refusal and the kill test expects connections to break.
testing::TestResult restore(testing::TestClient& c, const std::string& archive) {
  testing::MultipartFormDataItems form = {
      {"file", archive, "sicherung.tar.gz", "application/gzip"}};
  return c.Post("/api/restore", form);
}

// Every document's chunk count is the number of its chunks in the index, and every chunk
// belongs to a stored document: the two files form a pair.
void expectPair(const std::string& state_bytes, const std::string& index_bytes) {
  json state = json::parse(state_bytes);
  // The parser would throw on an empty string, so an empty index file is read as an index without
  // chunks.
  json index = index_bytes.empty() ? json::array() : json::parse(index_bytes);
  std::map<std::string, int> chunks;
  for (const auto& c : index) chunks[c["documentId"]]++;
  std::set<std::string> documents;
  for (const auto& d : state["documents"]) {
    documents.insert(d["id"]);
    // `chunks[...]` gives 0 for a document without chunks and adds that key as well. This does no
    // harm to the loop below, because the id is already in `documents`.
    EXPECT_EQ(d["chunkCount"].get<int>(), chunks[d["id"]]) << d["name"];
  }
  // The opposite direction: chunks whose document is not in the state would go unnoticed in the
  // loop above.
  for (const auto& [doc, n] : chunks) EXPECT_TRUE(documents.count(doc)) << doc << " has " << n;
  // A task and its card are one change, so an archive holds both or neither.
  std::set<std::string> tasks, carded;
  for (const auto& t : state["tasks"]) tasks.insert(t["id"]);
  for (const auto& k : state["kanban"]) {
    // Only cards with the source "task-sync" count; a card made by hand has no task it must be
    // stored with. `value` supplies "" for a card that has no source at all.
    if (k.value("source", "") == "task-sync") carded.insert(k["taskId"].get<std::string>());
  }
  EXPECT_EQ(tasks, carded);
}

// Repeats numbered sentences until the text has at least 6000 bytes. `letter("Brief0")` begins
// "Brief0 Absatz 0. Brief0 Absatz 1. ", so no two sentences of a letter are equal.
std::string letter(const std::string& word) {
  std::string text;
  for (int i = 0; text.size() < 6000; ++i) text += word + " Absatz " + std::to_string(i) + ". ";
  return text;
}

// Nine threads write tasks and documents while the main thread downloads three archives, so the
// downloads can fall between any two writes. A fourth archive, taken when the writers are done,
// has known contents: 8 × 25 = 200 tasks and 4 documents.
TEST(Backup, ArchivesTakenWhileTheHouseholdWritesAreConsistentAndRestoreExactly) {
  auto fake = *fake::FakeOllama::Start(
      fake::FakeOptions{.models = {"llama3.2:3b", "nomic-embed-text:latest"}});
  ServerProcess server(Env{{"OLLAMA_URL", fake->url()},
                           {"HOME_AUTOMATION_INTERVAL", "0"},
                           {"TASK_SCOUT_INTERVAL", "0"},
                           {"KANBAN_AI_INTERVAL", "0"}});
  std::atomic<bool> writing{true};
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    // `w` is captured by value because the loop variable moves on while the thread runs.
    // Everything else is captured by reference and has to outlive the `join` below.
    writers.emplace_back([&, w] {
      auto c = server.client();
      for (int i = 0; i < 25; ++i) {
        auto res = c.Post("/api/tasks", json{{"title", fmt::format("Aufgabe {}-{}", w, i)}}.dump(),
                          "application/json");
        EXPECT_TRUE(res && res->status == 200);
      }
    });
  }
  writers.emplace_back([&] {
    auto c = server.client();
    for (int i = 0; i < 4; ++i) {
      testing::MultipartFormDataItems form = {{"file", letter("Brief" + std::to_string(i)),
                                               fmt::format("brief{}.txt", i), "text/plain"}};
      auto res = c.Post("/api/documents", form);
      EXPECT_TRUE(res && res->status == 200);
    }
  });
  auto c = server.client();
  std::vector<std::string> archives;
  for (int i = 0; i < 3; ++i) {
    archives.push_back(download(c));
    // The pauses spread the three downloads over the time in which the writers are busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  // The last archive must come after this join; the fixed counts 200 and 4 hold only when no
  // writer is left.
  for (auto& t : writers) t.join();
  archives.push_back(download(c));

  for (const auto& archive : archives) {
    auto contents = backup::readArchive(archive);  // sizes and hashes as the manifest says
    ASSERT_TRUE(contents) << contents.error().message;
    expectPair(contents->state, contents->index);
    json state = json::parse(contents->state);
    // How far the writers had got is unknown for the early archives, so the manifest's counts are
    // compared with the state in the same archive, not with fixed numbers.
    EXPECT_EQ(contents->manifest.Counts.Tasks, static_cast<std::int64_t>(state["tasks"].size()));
    EXPECT_EQ(contents->manifest.Counts.Documents,
              static_cast<std::int64_t>(state["documents"].size()));
    EXPECT_EQ(contents->manifest.Index.Chunks,
              static_cast<std::int64_t>(json::parse(contents->index).size()));
    EXPECT_EQ(contents->manifest.Index.EmbeddingModel, "nomic-embed-text:latest");
  }
  auto last = *backup::readArchive(archives.back());
  EXPECT_EQ(last.manifest.Counts.Tasks, 200);
  EXPECT_EQ(last.manifest.Counts.Documents, 4);

  // Back to the first archive: exactly its records, and the index file is its index.
  auto first = *backup::readArchive(archives.front());
  // The live data has grown to 200 tasks and 4 documents by now, so the restore must drop whatever
  // was written after the first archive, not merely add records.
  auto res = restore(c, archives.front());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json answer = json::parse(res->body);
  EXPECT_NE(answer["message"].get<std::string>().find("wiederhergestellt"), std::string::npos);
  EXPECT_EQ(answer["counts"]["tasks"], first.manifest.Counts.Tasks);
  json live = json::parse(c.Get("/api/state")->body);
  json archived = json::parse(first.state);
  // The lists are compared one by one because the restore adds an activity entry of its own, so
  // the two states as a whole would differ.
  for (const char* list : {"tasks", "events", "reminders", "groceries", "recipes", "mealPlans",
                           "kanban", "documents", "chat"}) {
    EXPECT_EQ(live[list], archived[list]) << list;
  }
  EXPECT_EQ(*readFile(server.file("data/rag.json")), first.index);
  EXPECT_EQ(live["activity"][0]["kind"], "backup");
  // The data before the restore was kept as a snapshot, and the list shows it.
  json listed = json::parse(c.Get("/api/backups")->body)["snapshots"];
  bool before_restore = false;
  for (const auto& s : listed) {
    if (s["kind"] == "before-restore") {
      before_restore = true;
      // The snapshot has to hold the data from just before the restore, hence 200 tasks, under the
      // name that the restore's answer gave.
      EXPECT_EQ(s["counts"]["tasks"], 200);
      EXPECT_EQ(s["name"], answer["snapshot"]);
    }
  }
  EXPECT_TRUE(before_restore) << listed.dump();
  // And that snapshot restores by name.
  auto by_name =
      c.Post("/api/restore", json{{"snapshot", answer["snapshot"]}}.dump(), "application/json");
  ASSERT_TRUE(by_name);
  ASSERT_EQ(by_name->status, 200) << by_name->body;
  // Back at 200: restoring the snapshot undoes the first restore.
  EXPECT_EQ(json::parse(c.Get("/api/state")->body)["tasks"].size(), 200u);
}

// Each case sends a broken archive to the same server and then compares both data files byte for
// byte with their earlier contents. Sharing one server works because a refused archive may leave
// no trace for the next case.
TEST(Backup, ATamperedArchiveIsRefusedAndChangesNothing) {
  ServerProcess server(Env{{"HOME_AUTOMATION_INTERVAL", "0"}});
  auto c = server.client();
  ASSERT_EQ(c.Post("/api/tasks", R"({"title":"Steuer"})", "application/json")->status, 200);
  const std::string good = download(c);
  auto contents = *backup::readArchive(good);
  // This task is added after the download, so `good` differs from the live data. A restore that
  // went through by mistake would remove "Danach" and show up in the byte comparison.
  ASSERT_EQ(c.Post("/api/tasks", R"({"title":"Danach"})", "application/json")->status, 200);
  // The card rule may still be on its way: wait until the file stays the same.
  std::string state_before = *readFile(server.dataFile());
  // Five equal reads in a row, 100 ms apart, count as quiet. A changed file sets the count back to
  // 0 and becomes the new reference.
  for (int quiet = 0; quiet < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string now = *readFile(server.dataFile());
    quiet = now == state_before ? quiet + 1 : 0;
    state_before = std::move(now);
  }
  const std::string index_before = *readFile(server.file("data/rag.json"));
  // This manifest fits the untouched contents, so a case that uses it is refused for its own
  // defect.
  const std::string manifest = manifestFor(contents.manifest, contents.state, contents.index);

  std::string changed_state = contents.state;
  // "Steuer" becomes "steuer": the length stays the same and the JSON stays valid, so only the
  // hash can reveal the change.
  changed_state[changed_state.find("Steuer")] = 's';
  std::string wrong_type = contents.state;
  // The 8 bytes replaced include both quotes, so the title turns into the number 42. The result
  // still parses as JSON but has the wrong type for a title; its case below brings a manifest made
  // for these bytes.
  wrong_type.replace(wrong_type.find("\"Steuer\""), 8, "42");
  std::string flipped = good;
  // One bit in the middle of the compressed data. Whether unpacking or a later check notices it
  // depends on the bytes hit, so the table leaves the exact status open.
  flipped[flipped.size() / 2] ^= 0x20;

  struct Case {
    std::string name;
    std::string archive;
    // 0 stands for "400 or 422".
    int status;
    // A part of the answer's text that must occur somewhere in the body.
    std::string message;
  } cases[] = {
      {"one byte of the state changed",
       tarGz({{"manifest.json", manifest},
              {"store.json", changed_state},
              {"rag.json", contents.index}}),
       422, "Prüfsumme stimmt nicht: „store.json“"},
      {"the index missing", tarGz({{"manifest.json", manifest}, {"store.json", contents.state}}),
       422, "Datei fehlt im Archiv: „rag.json“"},
      {"a state with a wrong-typed field",
       tarGz({{"manifest.json", manifestFor(contents.manifest, wrong_type, contents.index)},
              {"store.json", wrong_type},
              {"rag.json", contents.index}}),
       422, "Zustandsdatei ungültig"},
      {"a path with ..",
       tarGz({{"manifest.json", manifest},
              {"../store.json", contents.state},
              {"rag.json", contents.index}}),
       422, "Unerwarteter Eintrag im Archiv: „../store.json“"},
      {"a symlink entry",
       tarGz({{"manifest.json", manifest},
              {"store.json", "/etc/passwd", true},
              {"rag.json", contents.index}}),
       422, "ist keine gewöhnliche Datei"},
      {"a 2 GB declared size",
       tarGz({{"manifest.json", manifest},
              {"store.json", contents.state},
              {"rag.json", contents.index, false, std::int64_t{2} << 30}}),
       422, "ist zu groß"},
      {"the manifest not first",
       tarGz({{"store.json", contents.state},
              {"manifest.json", manifest},
              {"rag.json", contents.index}}),
       422, "Das Manifest muss der erste Eintrag sein"},
      {"no archive at all", "store.json ist hier nicht", 400, "Keine lesbare Sicherung"},
      {"a byte of the download flipped", flipped, 0, "Wiederherstellung abgelehnt"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto res = restore(c, k.archive);
    ASSERT_TRUE(res);
    if (k.status != 0) {
      EXPECT_EQ(res->status, k.status) << res->body;
    } else {
      EXPECT_TRUE(res->status == 400 || res->status == 422) << res->status << " " << res->body;
    }
    EXPECT_NE(res->body.find(k.message), std::string::npos) << res->body;
    EXPECT_EQ(*readFile(server.dataFile()), state_before);
    EXPECT_EQ(*readFile(server.file("data/rag.json")), index_before);
  }
  // Names that would leave the folder are unknown snapshots.
  for (std::string name :
       {"../store.json", "/etc/passwd", "orvane-sicherung-2026-12-21-120000.tar.gz"}) {
    auto res = c.Post("/api/restore", json{{"snapshot", name}}.dump(), "application/json");
    ASSERT_TRUE(res);
    // The last name has no path in it and simply does not exist, so a missing snapshot and a path
    // out of the folder get the same answer.
    EXPECT_EQ(res->status, 404) << name;
  }
  EXPECT_EQ(c.Post("/api/restore", "", "application/json")->status, 400);
  EXPECT_EQ(*readFile(server.dataFile()), state_before);
  // A refused restore must not leave a "before-restore" snapshot either; snapshots of other kinds
  // may be listed.
  for (const auto& s : json::parse(c.Get("/api/backups")->body)["snapshots"]) {
    EXPECT_NE(s["kind"], "before-restore");
  }
}

// The household's data A and the archive of data B, made once by real servers.
struct Pairs {
  // A is kept as plain file bytes so that each kill cycle can write it into a fresh folder; B
  // stays an archive because it is what gets restored.
  std::string state_a, index_a, archive_b;
};

// Each word gets a server of its own, so the two households share no records. Both words have
// three letters, which `whichPair` relies on when it cuts titles and names to three characters.
Pairs makePairs() {
  auto fake = *fake::FakeOllama::Start(
      fake::FakeOptions{.models = {"llama3.2:3b", "nomic-embed-text:latest"}, .dimension = 768});
  Pairs out;
  for (std::string word : {"Alt", "Neu"}) {
    ServerProcess server(Env{{"OLLAMA_URL", fake->url()}, {"HOME_AUTOMATION_INTERVAL", "0"}});
    auto c = server.client();
    for (int i = 0; i < 3; ++i) {
      c.Post("/api/tasks", json{{"title", word + std::to_string(i)}}.dump(), "application/json");
    }
    // Enough chunks that writing the index takes a moment.
    std::string text;
    for (int i = 0; text.size() < 120000; ++i) text += word + " Satz " + std::to_string(i) + ". ";
    testing::MultipartFormDataItems form = {{"file", text, word + ".txt", "text/plain"}};
    EXPECT_EQ(c.Post("/api/documents", form)->status, 200);
    if (word == "Alt") {
      out.state_a = *readFile(server.dataFile());
      out.index_a = *readFile(server.file("data/rag.json"));
    } else {
      out.archive_b = download(c);
    }
  }
  return out;
}

// "Alt" or "Neu": which household the files hold, after checking that they are a pair and
// all of one kind.
std::string whichPair(const std::string& state_bytes, const std::string& index_bytes) {
  // "Alt0" and "Alt.txt" both shorten to "Alt", so tasks, documents and chunks of one household
  // give a single kind. A mixture gives two and fails the size check below.
  expectPair(state_bytes, index_bytes);
  json state = json::parse(state_bytes);
  std::set<std::string> kinds;
  for (const auto& t : state["tasks"]) kinds.insert(t["title"].get<std::string>().substr(0, 3));
  for (const auto& d : state["documents"]) kinds.insert(d["name"].get<std::string>().substr(0, 3));
  for (const auto& c : json::parse(index_bytes))
    kinds.insert(c["name"].get<std::string>().substr(0, 3));
  EXPECT_EQ(kinds.size(), 1u);
  return kinds.empty() ? "" : *kinds.begin();
}

// Each cycle puts household A on disk, starts restoring B, kills the server after a random delay
// and starts a new one on the same files. What is there afterwards must be entirely A or entirely
// B.
TEST(Backup, KillDuringARestoreLeavesTheOldPairOrTheNewPair) {
  const Pairs pairs = makePairs();
  ASSERT_FALSE(pairs.archive_b.empty());
  // The fixed seed repeats the same random numbers in each run; the moment a kill really hits
  // still depends on the machine.
  std::mt19937 random(20261221);
  std::map<std::string, int> outcomes;
  // The kills are spread over the time one whole restore takes here (uncut, measured once), a
  // little beyond it, so that they fall before, during and after the switch.
  std::chrono::microseconds restore_time{0};
  {
    // Declared before the server, so the folder is removed only after the server using it is gone.
    testing::TempDir dir;
    std::filesystem::create_directories(dir.file("data"));
    ASSERT_TRUE(writeFileDurably(dir.file("data/store.json"), pairs.state_a));
    ASSERT_TRUE(writeFileDurably(dir.file("data/rag.json"), pairs.index_a));
    ServerProcess server(Env{{"ORVANE_DATA", dir.file("data/store.json")},
                             {"ORVANE_RAG_DATA", dir.file("data/rag.json")},
                             {"HOME_AUTOMATION_INTERVAL", "0"}});
    auto c = server.client();
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(restore(c, pairs.archive_b)->status, 200);
    restore_time = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
  }
  // 130 % of the measured time in microseconds, plus 1 so that the modulo below cannot divide by
  // zero. A restore of 100000 µs gives 130001, so the delays run from 0 to 130000 µs.
  const auto spread = static_cast<unsigned>(restore_time.count() * 13 / 10) + 1;
  for (int cycle = 0; cycle < 30; ++cycle) {
    SCOPED_TRACE(cycle);
    testing::TempDir dir;
    std::filesystem::create_directories(dir.file("data"));
    ASSERT_TRUE(writeFileDurably(dir.file("data/store.json"), pairs.state_a));
    ASSERT_TRUE(writeFileDurably(dir.file("data/rag.json"), pairs.index_a));
    // Both servers of a cycle get the same paths, so the second one starts on exactly what the
    // first left behind.
    Env env{{"ORVANE_DATA", dir.file("data/store.json")},
            {"ORVANE_RAG_DATA", dir.file("data/rag.json")},
            {"HOME_AUTOMATION_INTERVAL", "0"}};
    {
      ServerProcess server(env);
      // The upload blocks until an answer comes or the connection breaks, so it needs its own
      // thread while this one waits and kills. Its result is ignored, as either ending is fine.
      std::thread client([&] {
        auto c = server.client();
        (void)restore(c, pairs.archive_b);
      });
      std::this_thread::sleep_for(std::chrono::microseconds(random() % spread));
      server.kill();
      client.join();
    }
    ServerProcess again(env);  // completes or discards what the kill left
    auto c = again.client();
    json live = json::parse(c.Get("/api/state")->body);
    // The server goes first so that the files cannot change while they are read.
    again.kill();
    const std::string kind =
        whichPair(*readFile(dir.file("data/store.json")), *readFile(dir.file("data/rag.json")));
    // Both households have three tasks, so this holds whichever pair is found.
    EXPECT_EQ(live["tasks"].size(), 3u);
    outcomes[kind]++;
    EXPECT_FALSE(std::filesystem::exists(dir.file("data/store.json.restore")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("data/rag.json.restore")));
  }
  // The kills fell before and after the switch.
  EXPECT_GT(outcomes["Alt"], 0);
  // `outcomes[...]` yields 0 for a kind that never occurred. If one side were missing, the 30
  // cycles would have covered only one half of the switch.
  EXPECT_GT(outcomes["Neu"], 0);
}

}  // namespace
}  // namespace orvane
