// The file backend: its on-disk layout, key escaping, atomic writes and the
// fetch-folder clean-up, checked against the real files in a temp dir.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>

#include "base/crypto.h"
#include "base/hashed_reader.h"
#include "base/text.h"
#include "store/storage/blob.h"
#include "store/storage/bucket.h"
#include "store/storage/file_bucket.h"
#include "store/storage/storage.h"
#include "store/storage/storage_test_util.h"

namespace fs = std::filesystem;
using namespace tarnwick;
using storage::ErrBlobNotFound;
using storagetest::TempDir;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Every path below root, relative, so a test can see exactly what is on disk.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.insert(e.path().lexically_relative(root).string());
  return out;
}

struct FileStore {
  TempDir dir;
  std::unique_ptr<storage::Storage> s;
  FileStore() {
    auto r = storage::OpenBucket({}, "file://" + dir.path());
    if (!r) throw std::runtime_error(r.error().Message());
    s = std::move(*r);
  }
  storage::StoreResult put(std::string_view key, std::string data) {
    auto r = base::NewStringReader(std::move(data));
    auto res = s->Store({}, key, *r);
    EXPECT_TRUE(res) << key << ": " << res.error().Message();
    return res ? *res : storage::StoreResult{};
  }
};

TEST(EscapeKey, Table) {
  struct Case {
    std::string key, want;
  } cases[] = {
      {"npm/a/1.0.0/x.tgz", "npm/a/1.0.0/x.tgz"},
      {"a//b", "a/__0x2f__b"},
      {"x/../y", "x/..__0x2f__y"},
      {"../x", "..__0x2f__x"},
      {"dir/", "dir__0x2f__"},
      {"/", "__0x2f__"},
      {"/abs", "/abs"},
      {"a\tb", "a__0x9__b"},
      {"a\nb", "a__0xa__b"},
      {"x/./y", "x/./y"},
      {"a/..", "a/.."},
      {"caf\xc3\xa9/\xff", "caf\xc3\xa9/\xef\xbf\xbd"},  // invalid UTF-8 becomes U+FFFD
      {"\x7f", "\x7f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storage::escapeKey(c.key), c.want) << base::Quote(c.key);
  }
  for (std::string k : {"a//b", "x/../y", "dir/", "a\tb", "a\nb\x01"}) {
    EXPECT_EQ(storage::unescapeKey(storage::escapeKey(k)), k) << base::Quote(k);
  }
}

TEST(FileStorage, LayoutIsThePlainFileOfTheEscapedKey) {
  FileStore fs_;
  fs_.put("npm/left pad/1.0.0/0123456789abcdef/x.tgz", "one");
  fs_.put("a//b", "two");
  fs_.put("dir/", "three");
  EXPECT_EQ(readFile(fs::path(fs_.dir.path()) / "npm/left pad/1.0.0/0123456789abcdef/x.tgz"), "one");
  EXPECT_EQ(readFile(fs::path(fs_.dir.path()) / "a/__0x2f__b"), "two");
  EXPECT_EQ(readFile(fs::path(fs_.dir.path()) / "dir__0x2f__"), "three");
  // Nothing beside the blobs: no side files, no temp files.
  EXPECT_EQ(tree(fs_.dir.path()),
            (std::set<std::string>{"npm", "npm/left pad", "npm/left pad/1.0.0", "npm/left pad/1.0.0/0123456789abcdef",
                                   "npm/left pad/1.0.0/0123456789abcdef/x.tgz", "a", "a/__0x2f__b", "dir__0x2f__"}));
  // A file put there by hand reads back as a blob: the layout is the contract.
  writeFile(fs::path(fs_.dir.path()) / "pypi/x/1/f.whl", "by hand");
  auto r = fs_.s->Open({}, "pypi/x/1/f.whl");
  ASSERT_TRUE(r);
  EXPECT_EQ(*base::ReadAll(**r), "by hand");
}

TEST(FileStorage, StoreReportsSizeAndDigest) {
  FileStore fs_;
  auto empty = fs_.put("e", "");
  EXPECT_EQ(empty.Size, 0);
  EXPECT_EQ(empty.SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string big = storagetest::Pattern(3 * 1024 * 1024 + 17);
  auto res = fs_.put("big", big);
  EXPECT_EQ(res.Size, static_cast<int64_t>(big.size()));
  EXPECT_EQ(res.SHA256, base::SHA256Hex(big));
}

// A stream that hashes what it hands out lends storage its SHA-256, but only
// when it covers exactly what is stored: one that already handed out bytes
// before Store is hashed by the store itself.
TEST(FileStorage, StoreTakesAStreamsOwnHashOnlyForTheWholeStream) {
  class hashingReader final : public base::Reader, public base::HashedReader {
   public:
    explicit hashingReader(std::string data) : r_(base::NewStringReader(std::move(data))) {}
    base::IOResult Read(std::span<char> buf) override {
      auto r = r_->Read(buf);
      h_.Update(buf.data(), r.n);
      n_ += static_cast<int64_t>(r.n);
      return r;
    }
    const base::Hasher* RunningHash(base::HashAlgorithm a) const override {
      return a == base::HashAlgorithm::SHA256 ? &h_ : nullptr;
    }
    int64_t BytesHashed() const override { return n_; }

   private:
    base::ReadCloserPtr r_;
    base::Hasher h_ = base::Hasher::New(base::HashAlgorithm::SHA256);
    int64_t n_ = 0;
  };
  const std::string data = storagetest::Pattern(300 * 1024 + 5);
  for (size_t readFirst : {size_t{0}, size_t{7}}) {
    SCOPED_TRACE(readFirst);
    FileStore fs_;
    hashingReader r(data);
    std::string head(readFirst, '\0');
    ASSERT_EQ(r.Read(head).n, readFirst);
    auto res = fs_.s->Store({}, "k", r);
    ASSERT_TRUE(res) << res.error().Message();
    const std::string stored = data.substr(readFirst);
    EXPECT_EQ(res->Size, static_cast<int64_t>(stored.size()));
    EXPECT_EQ(res->SHA256, base::SHA256Hex(stored));
    EXPECT_EQ(readFile(fs::path(fs_.dir.path()) / "k"), stored);
  }
}

TEST(FileStorage, FailedStoreLeavesNothingBehind) {
  FileStore fs_;
  fs_.put("npm/a/1.0.0/keep/a.tgz", "old");
  auto before = tree(fs_.dir.path());
  const base::Error boom = base::Error::New("digest mismatch");
  for (std::string key : {"npm/a/1.0.0/keep/a.tgz", "npm/b/2.0.0/0123456789abcdef/b.tgz"}) {
    storagetest::PatternReader r(100000, boom);
    auto res = fs_.s->Store({}, key, r);
    ASSERT_FALSE(res) << key;
    EXPECT_TRUE(base::Is(res.error(), boom)) << res.error().Message();
    EXPECT_EQ(res.error().Message(), "writing content: digest mismatch");
    EXPECT_EQ(tree(fs_.dir.path()), before) << key;
  }
  auto old = fs_.s->Open({}, "npm/a/1.0.0/keep/a.tgz");
  ASSERT_TRUE(old);
  EXPECT_EQ(*base::ReadAll(**old), "old");

  // A cancelled context commits nothing either.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto r = base::NewStringReader("new");
  EXPECT_FALSE(fs_.s->Store(ctx, "npm/c/1/c.tgz", *r));
  EXPECT_EQ(tree(fs_.dir.path()), before);
}

TEST(FileStorage, LeftoverTemporaryFilesAreSweptByAgeAndCounted) {
  FileStore fs_;
  fs_.put("npm/a/1.0.0/f1/a.tgz", "stored");
  // What writers killed mid-store leave beside their objects: one long ago,
  // one still being written.
  const fs::path dir = fs::path(fs_.dir.path()) / "npm/a/1.0.0/f1";
  writeFile(dir / ".tmp-00112233aabbccdd.partial", std::string(1000, 'o'));
  writeFile(dir / ".tmp-44556677aabbccdd.partial", std::string(300, 'y'));
  writeFile(dir / "not-a-temp.partial", "kept as an object");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(3);
  fs::last_write_time(dir / ".tmp-00112233aabbccdd.partial", old);

  auto* temps = dynamic_cast<storage::TemporaryFiles*>(fs_.s.get());
  ASSERT_NE(temps, nullptr);
  // Measuring removes nothing; used space counts what unfinished writes hold.
  auto measured = temps->SweepTemporaryFiles({}, base::Time{});
  ASSERT_TRUE(measured) << measured.error().Message();
  EXPECT_EQ(measured->Removed, 0);
  EXPECT_EQ(measured->KeptBytes, 1300);
  auto used = fs_.s->UsedSpace({});
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, 6 + 17 + 1300);

  auto swept = temps->SweepTemporaryFiles({}, base::Now() - base::Hour);
  ASSERT_TRUE(swept) << swept.error().Message();
  EXPECT_EQ(swept->Removed, 1);
  EXPECT_EQ(swept->RemovedBytes, 1000);
  EXPECT_EQ(swept->KeptBytes, 300);
  EXPECT_FALSE(fs::exists(dir / ".tmp-00112233aabbccdd.partial"));
  EXPECT_TRUE(fs::exists(dir / ".tmp-44556677aabbccdd.partial"));
  EXPECT_TRUE(fs::exists(dir / "not-a-temp.partial"));
  EXPECT_EQ(*base::ReadAll(**fs_.s->Open({}, "npm/a/1.0.0/f1/a.tgz")), "stored");
}

TEST(FileStorage, DeleteRemovesOnlyAnEmptyFetchFolder) {
  struct Case {
    std::string folder;
    bool second_file;
    bool folder_gone;
  } cases[] = {
      {"0123456789abcdef", false, true},
      {"0123456789abcdef", true, false},
      {"0123456789abcde", false, false},
      {"0123456789abcdef0", false, false},
      {"0123456789ABCDEF", false, false},
      {"0123456789abcdeg", false, false},
  };
  for (const auto& c : cases) {
    FileStore fs_;
    std::string key = "npm/a/1.0.0/" + c.folder + "/a.tgz";
    fs_.put(key, "x");
    if (c.second_file) fs_.put("npm/a/1.0.0/" + c.folder + "/b.tgz", "y");
    ASSERT_TRUE(fs_.s->Delete({}, key));
    fs::path folder = fs::path(fs_.dir.path()) / "npm/a/1.0.0" / c.folder;
    EXPECT_EQ(!fs::exists(folder), c.folder_gone) << c.folder;
    EXPECT_TRUE(fs::exists(fs::path(fs_.dir.path()) / "npm/a/1.0.0")) << c.folder;
    EXPECT_FALSE(fs::exists(folder / "a.tgz"));
  }
}

TEST(FileStorage, KeysWithoutLocalPathGoThroughTheDriver) {
  FileStore fs_;
  auto* blob = dynamic_cast<storage::Blob*>(fs_.s.get());
  ASSERT_NE(blob, nullptr);
  for (std::string key : {"x/./y", "a/..", "/abs", ".", "a//b"}) {
    // a//b escapes to a plain path, the others do not.
    EXPECT_EQ(blob->localPath(key).empty(), key != "a//b") << key;
  }
  // x/./y is a path the driver cleans to x/y; it stores and reads through it.
  fs_.put("x/./0123456789abcdef/f", "via driver");
  auto r = fs_.s->Open({}, "x/./0123456789abcdef/f");
  ASSERT_TRUE(r);
  EXPECT_EQ(*base::ReadAll(**r), "via driver");
  ASSERT_TRUE(fs_.s->Delete({}, "x/./0123456789abcdef/f"));
  EXPECT_TRUE(fs::exists(fs::path(fs_.dir.path()) / "x/0123456789abcdef")) << "no local path, no folder clean-up";
}

TEST(FileStorage, KeysThatWouldLeaveTheRootAreRefused) {
  TempDir outer;
  fs::path root = fs::path(outer.path()) / "root";
  auto s = storage::OpenBucket({}, "file://" + root.string());
  ASSERT_TRUE(s);
  writeFile(fs::path(outer.path()) / "secret", "outside");
  for (std::string key : {"..", "/..", "a/..", "./..", "."}) {
    auto r = base::NewStringReader("overwrite");
    EXPECT_FALSE((*s)->Store({}, key, *r)) << key;
    EXPECT_FALSE((*s)->Open({}, key)) << key;
    EXPECT_FALSE((*s)->Delete({}, key)) << key;
  }
  EXPECT_EQ(readFile(fs::path(outer.path()) / "secret"), "outside");
  EXPECT_TRUE(fs::is_directory(root));
}

TEST(FileStorage, StoreRemovesLegacySidecar) {
  FileStore fs_;
  fs::path blob = fs::path(fs_.dir.path()) / "maven/g/a/1/0123456789abcdef/a.jar";
  writeFile(blob, "old");
  writeFile(blob.string() + ".attrs", "{}");
  auto listed = dynamic_cast<storage::PrefixLister&>(*fs_.s).ListPrefix({}, "maven/");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u) << "side files are not objects";
  fs_.put("maven/g/a/1/0123456789abcdef/a.jar", "new");
  EXPECT_FALSE(fs::exists(blob.string() + ".attrs"));
  EXPECT_EQ(readFile(blob), "new");
  // A blob named like a side file would be deleted by the next store of
  // its neighbour and hidden from listings, so the driver refuses the name.
  auto r = base::NewStringReader("x");
  auto res = fs_.s->Store({}, "maven/g/a/1/0123456789abcdef/a.jar.attrs", *r);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Message().starts_with("creating writer: file storage: invalid key")) << res.error().Message();
}

TEST(FileStorage, CapabilitiesAndSigning) {
  FileStore fs_;
  fs_.put("k", "0123456789");
  auto* seekable = dynamic_cast<storage::SeekableReads*>(fs_.s.get());
  ASSERT_NE(seekable, nullptr);
  EXPECT_TRUE(seekable->ReadsSeekable());
  auto r = fs_.s->Open({}, "k");
  ASSERT_TRUE(r);
  auto* seeker = dynamic_cast<base::Seeker*>(r->get());
  ASSERT_NE(seeker, nullptr);
  EXPECT_EQ(*seeker->Seek(4, base::Whence::Start), 4);
  EXPECT_EQ(*base::ReadAll(**r), "456789");
  auto u = fs_.s->SignedURL({}, "k", std::chrono::minutes(5));
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().SameAs(storage::ErrSignedURLUnsupported));
}

int descriptorOf(base::Reader& r) {
  auto* f = dynamic_cast<storage::LocalFile*>(&r);
  return f != nullptr ? f->FileDescriptor() : -1;
}

// Hits of a hot blob share one kept descriptor, each reading at its own
// offset; a file that is no longer the one a kept descriptor was opened on
// is never read through it.
TEST(FileStorage, KeptDescriptorsServeOnlyTheFileStillAtThePath) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& file, FileStore& store, const std::string& key)> change;
    std::string want;  // what the next open reads, or "not found"
  };
  const std::vector<Case> cases{
      {"replaced by a rename",
       [](const fs::path& f, FileStore&, const std::string&) {
         writeFile(f.string() + ".new", "replaced!");
         fs::rename(f.string() + ".new", f);
       },
       "replaced!"},
      {"stored again under its key", [](const fs::path&, FileStore& st, const std::string& k) { st.put(k, "stored"); },
       "stored"},
      {"deleted by hand", [](const fs::path& f, FileStore&, const std::string&) { fs::remove(f); }, "not found"},
      {"deleted and written again with the same length",
       [](const fs::path& f, FileStore&, const std::string&) {
         fs::remove(f);
         writeFile(f, "ORIGINAL");
       },
       "ORIGINAL"},
      {"deleted through the storage",
       [](const fs::path&, FileStore& st, const std::string& k) { ASSERT_TRUE(st.s->Delete({}, k)); }, "not found"},
  };
  for (const Case& c : cases) {
    FileStore store;
    const std::string key = "npm/x/1.0.0/0123456789abcdef/x.tgz";
    store.put(key, "original");
    const fs::path file = fs::path(store.dir.path()) / key;

    auto first = store.s->Open({}, key);
    ASSERT_TRUE(first) << c.name;
    std::array<char, 3> head{};
    ASSERT_EQ((*first)->Read(head).n, 3u) << c.name;
    auto second = store.s->Open({}, key);
    ASSERT_TRUE(second) << c.name;
    EXPECT_EQ(descriptorOf(**first), descriptorOf(**second)) << c.name << ": the descriptor was not kept";
    EXPECT_EQ(base::ReadAll(**second).value_or("?"), "original") << c.name;
    EXPECT_EQ(base::ReadAll(**first).value_or("?"), "ginal") << c.name << ": readers share an offset";
    (void)(*first)->Close();
    (void)(*second)->Close();

    c.change(file, store, key);
    auto next = store.s->Open({}, key);
    if (c.want == "not found") {
      ASSERT_FALSE(next) << c.name;
      EXPECT_TRUE(base::Is(next.error(), ErrBlobNotFound)) << c.name << ": " << next.error().Message();
      continue;
    }
    ASSERT_TRUE(next) << c.name << ": " << next.error().Message();
    EXPECT_EQ(base::ReadAll(**next).value_or("?"), c.want) << c.name;
  }
}

// A blob read again through its kept descriptor is mapped, once, and the
// mapping is shared by later hits; a file read once, an empty one or one
// too large for the mapping bound is not mapped at all.
// Kept descriptors take a quarter of what the process may open, so that
// connections and the database keep the rest.
TEST(KeptFiles, SizedFromTheOpenFileLimit) {
  struct Case {
    uint64_t openFiles;
    size_t want;
  };
  for (const Case& c : {Case{256, 64}, Case{1024, 256}, Case{1 << 20, 1024}, Case{3, 0}}) {
    EXPECT_EQ(storage::KeptFiles::Limits::ForOpenFiles(c.openFiles).Files, c.want) << c.openFiles;
  }
}

// A blob that is there but cannot be opened because the process is out of
// descriptors is a storage failure, never "not found": callers would
// otherwise drop its record and fetch it again.
TEST(FileStorage, OutOfDescriptorsIsNotAMissingBlob) {
  FileStore fs_;
  auto r = base::NewStringReader("kept bytes");
  ASSERT_TRUE(fs_.s->Store({}, "a/b", *r));
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  // Every descriptor the limit allows is taken, then the blob is opened.
  std::vector<int> taken;
  struct rlimit low = was;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
  const int why = errno;
  auto opened = fs_.s->Open({}, "a/b");
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_EQ(why, EMFILE);
  ASSERT_FALSE(opened);
  EXPECT_FALSE(base::Is(opened.error(), ErrBlobNotFound)) << opened.error().Message();
  EXPECT_TRUE(base::Is(opened.error(), storage::ErrUnavailable)) << opened.error().Message();
  // With descriptors free again the same blob opens.
  auto again = fs_.s->Open({}, "a/b");
  ASSERT_TRUE(again) << again.error().Message();
  (void)(*again)->Close();
}

TEST(FileStorage, KeptFilesAreMappedOnceWhileTheyAreTheBlob) {
  FileStore store;
  const std::string key = "npm/x/1.0.0/0123456789abcdef/x.tgz";
  const std::string body(100 << 10, 'm');
  store.put(key, body);
  const fs::path file = fs::path(store.dir.path()) / key;
  auto mappedOf = [](base::Reader& r) { return dynamic_cast<storage::LocalFile&>(r).Mapped(); };

  auto opened = store.s->Open({}, key);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(mappedOf(**opened)) << "mapped on its first read";
  (void)(*opened)->Close();
  auto first = store.s->Open({}, key);
  ASSERT_TRUE(first);
  auto m1 = mappedOf(**first);
  ASSERT_TRUE(m1);
  EXPECT_TRUE(*m1 == body);
  (void)(*first)->Close();
  auto second = store.s->Open({}, key);
  ASSERT_TRUE(second);
  auto m2 = mappedOf(**second);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->data(), m1->data()) << "mapped again for the next hit";

  // Replaced on disk: the next hit maps the new file; the reader still open
  // keeps the old bytes until it closes.
  writeFile(file.string() + ".new", std::string(70 << 10, 'n'));
  fs::rename(file.string() + ".new", file);
  auto reopened = store.s->Open({}, key);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(mappedOf(**reopened));
  (void)(*reopened)->Close();
  auto third = store.s->Open({}, key);
  ASSERT_TRUE(third);
  auto m3 = mappedOf(**third);
  ASSERT_TRUE(m3);
  EXPECT_TRUE(*m3 == std::string(70 << 10, 'n'));
  EXPECT_TRUE(*m2 == body);
  (void)(*second)->Close();
  (void)(*third)->Close();

  auto once = storage::OpenLocalFile(file.string());
  ASSERT_TRUE(once);
  EXPECT_FALSE(mappedOf(**once)) << "a descriptor used once was mapped";
  (void)(*once)->Close();

  // Each read twice, so the second comes through a kept descriptor.
  store.put("empty", "");
  fs::resize_file(file, (16 << 20) + 1);  // sparse: nothing is written
  for (const std::string& k : {std::string("empty"), key}) {
    for (int i = 0; i < 2; i++) {
      auto r = store.s->Open({}, k);
      ASSERT_TRUE(r) << k;
      EXPECT_FALSE(mappedOf(**r)) << k << ": mapped";
      (void)(*r)->Close();
    }
  }
}

TEST(OpenBucket, FileURLs) {
  TempDir d;
  // A relative directory is created below the working directory and
  // reported absolute, with the driver's options.
  auto cwd = fs::current_path();
  fs::current_path(d.path());
  auto s = storage::OpenBucket({}, "file://relative/dir");
  fs::current_path(cwd);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(fs::is_directory(fs::path(d.path()) / "relative/dir"));
  EXPECT_EQ((*s)->URL(), "file://" + d.path() + "/relative/dir?no_tmp_dir=true&metadata=skip");

  // The path is taken literally: no percent-decoding, "?" is part of it.
  auto q = storage::OpenBucket({}, "file://" + d.path() + "/a%20b?c");
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_TRUE(fs::is_directory(fs::path(d.path()) / "a%20b?c"));
  EXPECT_EQ((*q)->URL(), "file://" + d.path() + "/a%20b?c?no_tmp_dir=true&metadata=skip");

  writeFile(fs::path(d.path()) / "plainfile", "x");
  auto bad = storage::OpenBucket({}, "file://" + d.path() + "/plainfile/sub");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("creating directory: ")) << bad.error().Message();
}

TEST(OpenBucket, UnknownSchemesFailInTheDriverLayer) {
  for (std::string url : {"GS://bucket", "FILE:///tmp/x", "ftp://h/x", "nourl"}) {
    auto s = storage::OpenBucket({}, url);
    ASSERT_FALSE(s) << url;
    EXPECT_TRUE(s.error().Message().starts_with("opening bucket: unknown storage URL scheme "))
        << s.error().Message();
  }
}

TEST(NewFetchID, SixteenLowerHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    std::string id = storage::NewFetchID();
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
