/*
 * Keeps two versions of a file tree: live/ as it stands now, and a durable version made of
 * directory tables in dirs_ plus one content file per id in objects/. Reported changes wait in an
 * ordered log, with written bytes held in a side file. SyncFile and SyncDir move the matching
 * changes into the durable version. Cut applies a prefix of what still waits, drops the rest and
 * rebuilds live/ from the durable version. Inode numbers link live paths to ids, so a new object
 * must go through Created before IdOf can find it.
 */
#include "tests/powercut/cut_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace loomcrest::powercut {

namespace fs = std::filesystem;

namespace {

// Ids start at 1, which leaves 0 free for NameOf to mean an unknown parent.
constexpr uint64_t kRoot = 1;

// Takes the error code from errno, so it has to follow the failed call directly.
[[noreturn]] void Throw(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

// What a cut builds: the new durable entries by new directory id, the
// directories already placed (a rename whose halves were synced apart can
// leave one reachable twice, even in a cycle) and where the old objects are.
struct CutState::rebuild {
  std::map<uint64_t, std::map<std::string, Entry>> Dirs{};
  std::unordered_set<uint64_t> Seen{};
  fs::path OldObjects;
};

// Existing content of live/ is kept, while objects/ and the log start empty. The root's id, its
// table and next_id_ must be set before Adopt, which hands out ids from there.
CutState::CutState(fs::path state) : state_(std::move(state)), live_(state_ / "live"), objects_(state_ / "objects") {
  fs::create_directories(live_);
  fs::remove_all(objects_);
  fs::create_directory(objects_);
  fs::path log = state_ / "log";
  log_fd_ = ::open(log.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd_ < 0) Throw("open " + log.string());
  Register(live_, kRoot);
  dirs_[kRoot];
  next_id_ = kRoot + 1;
  Adopt(live_, kRoot);
}

CutState::~CutState() { ::close(log_fd_); }

fs::path CutState::Live(const std::string& path) const { return path == "/" ? live_ : live_ / path.substr(1); }

fs::path CutState::Object(uint64_t id) const { return objects_ / std::to_string(id); }

// The lookup is by inode, so two hard links to one file give the same id. A missing path and an
// unregistered inode both give nullopt.
std::optional<uint64_t> CutState::IdOf(const std::string& path) const {
  struct stat st {};
  if (::lstat(Live(path).c_str(), &st) != 0) return std::nullopt;
  auto it = ids_.find(st.st_ino);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

// Splits "/a/b" into the id of "/a" and the base "b". The parent is looked up in live/ at the time
// of the call, so the result still holds if that directory is renamed later.
CutState::Name CutState::NameOf(const std::string& path) const {
  fs::path p(path);
  return Name{IdOf(p.parent_path().string()).value_or(0), p.filename().string()};
}

void CutState::Register(const fs::path& live, uint64_t id) {
  struct stat st {};
  if (::lstat(live.c_str(), &st) != 0) Throw("stat " + live.string());
  // A freed inode number may come back for a new file: the newest id wins.
  ids_[st.st_ino] = id;
}

// Walks what live/ holds at start, all of it durable. Only files and
// directories are kept; links and special files are not modelled.
void CutState::Adopt(const fs::path& live, uint64_t dir) {
  for (const fs::directory_entry& e : fs::directory_iterator(live)) {
    std::string base = e.path().filename().string();
    uint64_t id = next_id_++;
    if (e.is_directory() && !e.is_symlink()) {
      Register(e.path(), id);
      // A directory has no object, so its mode is kept in the entry.
      dirs_[dir][base] = Entry{id, true, static_cast<mode_t>(e.status().permissions())};
      dirs_[id];
      Adopt(e.path(), id);
    } else if (e.is_regular_file() && !e.is_symlink()) {
      Register(e.path(), id);
      fs::copy_file(e.path(), Object(id));
      dirs_[dir][base] = Entry{id};
    }
  }
}

// The path must already exist in live/. This makes an empty durable object but no durable name:
// until a logged move is applied, no directory table points to it.
uint64_t CutState::Created(const std::string& path) {
  uint64_t id = next_id_++;
  fs::path live = Live(path);
  Register(live, id);
  struct stat st {};
  if (::lstat(live.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    dirs_[id];  // a new directory is durably empty
  } else {
    int fd = ::open(Object(id).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (fd < 0) Throw("create object");
    ::close(fd);
  }
  return id;
}

void CutState::Linked(const std::string& path, const Entry& entry) {
  log_.push_back(Op{.What = Kind::Move, .Target = entry, .To = NameOf(path)});
}

void CutState::Unlinked(const std::string& path, const Entry& entry) {
  log_.push_back(Op{.What = Kind::Move, .Target = entry, .From = NameOf(path)});
}

// One op carries both names, so that SyncDir can settle them separately.
void CutState::Renamed(const std::string& from, const std::string& to, const Entry& entry) {
  log_.push_back(Op{.What = Kind::Move, .Target = entry, .From = NameOf(from), .To = NameOf(to)});
}

// The loop handles short writes: with log_end_ at 100 and 50 bytes to store, a first write of 30
// is followed by 20 at 130. On failure log_end_ stays put and no op is logged, so the next call
// overwrites the partial bytes.
bool CutState::Wrote(uint64_t file, int64_t offset, const char* data, int64_t length) {
  for (int64_t done = 0; done < length;) {
    ssize_t n = ::pwrite(log_fd_, data + done, length - done, log_end_ + done);
    if (n <= 0) return false;
    done += n;
  }
  log_.push_back(
      Op{.What = Kind::Write, .Target = Entry{file}, .Offset = offset, .Length = length, .LogOffset = log_end_});
  log_end_ += length;
  return true;
}

void CutState::Truncated(uint64_t file, int64_t size) {
  log_.push_back(Op{.What = Kind::Truncate, .Target = Entry{file}, .Offset = size});
}

void CutState::Chmodded(uint64_t file, mode_t mode) {
  log_.push_back(Op{.What = Kind::Chmod, .Target = Entry{file}, .Mode = mode});
}

void CutState::ApplyName(const Name& name, const Entry& entry, bool put) {
  auto& entries = dirs_[name.Dir];
  if (put) {
    entries[name.Base] = entry;
    return;
  }
  // The name may since name another file whose create became durable first.
  auto it = entries.find(name.Base);
  if (it != entries.end() && it->second.Id == entry.Id) entries.erase(it);
}

// Changes the durable version only; taking the op out of the log is left to the caller.
void CutState::Apply(const Op& op) {
  std::string object = Object(op.Target.Id).string();
  switch (op.What) {
    case Kind::Write: {
      std::string data(op.Length, '\0');
      int fd = ::open(object.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::pread(log_fd_, data.data(), op.Length, op.LogOffset) != op.Length ||
          ::pwrite(fd, data.data(), op.Length, op.Offset) != op.Length) {
        Throw("apply write to " + object);
      }
      ::close(fd);
      break;
    }
    case Kind::Truncate:
      if (::truncate(object.c_str(), op.Offset) != 0) Throw("apply truncate to " + object);
      break;
    case Kind::Chmod:
      if (::chmod(object.c_str(), op.Mode) != 0) Throw("apply chmod to " + object);
      break;
    case Kind::Move:
      // Removal comes before insertion, so a move whose two names are equal keeps its entry. A
      // half that SyncDir already settled is skipped.
      if (op.From && op.From->Waiting) ApplyName(*op.From, op.Target, false);
      if (op.To && op.To->Waiting) ApplyName(*op.To, op.Target, true);
      break;
  }
}

// Applies the file's waiting writes, truncates and chmods in log order. Its name is not made
// durable, so a new file synced without its directory is still gone after a cut.
void CutState::SyncFile(uint64_t file) {
  std::vector<Op> rest;
  for (Op& op : log_) {
    // A move can target the same id, hence the test on the kind as well.
    if (op.What != Kind::Move && op.Target.Id == file) {
      Apply(op);
    } else {
      rest.push_back(std::move(op));
    }
  }
  log_ = std::move(rest);
}

void CutState::SyncDir(uint64_t dir) {
  std::vector<Op> rest;
  for (Op& op : log_) {
    if (op.What == Kind::Move) {
      // Each half of a rename is durable with its own directory.
      for (std::optional<Name>* half : {&op.From, &op.To}) {
        if (*half && (*half)->Waiting && (*half)->Dir == dir) {
          ApplyName(**half, op.Target, half == &op.To);
          (*half)->Waiting = false;
        }
      }
      // For a rename from directory 2 to 3, SyncDir(2) removes the old name and keeps the op;
      // SyncDir(3) then adds the new name and drops it.
      if ((op.From && op.From->Waiting) || (op.To && op.To->Waiting)) rest.push_back(std::move(op));
    } else {
      rest.push_back(std::move(op));
    }
  }
  log_ = std::move(rest);
}

// Without a seed no waiting op survives. With one, a prefix is drawn from zero up to the whole
// log: keep = 3 of 5 applies ops 0, 1 and 2. Returns the number applied.
size_t CutState::Cut(std::optional<uint64_t> seed) {
  size_t keep = 0;
  if (seed) {
    std::mt19937_64 rng(*seed);
    keep = std::uniform_int_distribution<size_t>(0, log_.size())(rng);
  }
  for (size_t i = 0; i < keep; ++i) Apply(log_[i]);
  log_.clear();
  if (::ftruncate(log_fd_, 0) != 0) Throw("truncate log");
  log_end_ = 0;

  // The reboot: live/ becomes the durable state, with new ids throughout.
  for (const fs::directory_entry& e : fs::directory_iterator(live_)) fs::remove_all(e.path());
  rebuild into{.OldObjects = state_ / "objects.old"};
  fs::remove_all(into.OldObjects);
  // New ids restart from the root and would clash with old object names, so the old objects are
  // moved aside until they have been copied.
  fs::rename(objects_, into.OldObjects);
  fs::create_directory(objects_);
  ids_.clear();
  Register(live_, kRoot);
  next_id_ = kRoot + 1;
  into.Dirs[kRoot];
  into.Seen.insert(kRoot);
  // Reads the old tables in dirs_ while filling into.Dirs, so dirs_ can be replaced only
  // afterwards.
  Materialize(kRoot, live_, kRoot, into);
  dirs_ = std::move(into.Dirs);
  fs::remove_all(into.OldObjects);
  return keep;
}

void CutState::Materialize(uint64_t old_dir, const fs::path& live, uint64_t dir, rebuild& into) {
  auto entries = dirs_.find(old_dir);
  if (entries == dirs_.end()) return;
  for (const auto& [base, e] : entries->second) {
    fs::path p = live / base;
    uint64_t id = next_id_++;
    if (e.Dir) {
      // Seen holds old ids. A second name for a placed directory is left out of both live/ and the
      // new tables, which also ends the recursion on a cycle.
      if (!into.Seen.insert(e.Id).second) continue;
      fs::create_directory(p);
      fs::permissions(p, static_cast<fs::perms>(e.Mode));
      Register(p, id);
      into.Dirs[dir][base] = Entry{id, true, e.Mode};
      into.Dirs[id];
      Materialize(e.Id, p, id, into);
    } else {
      fs::path old = into.OldObjects / std::to_string(e.Id);
      // Copied rather than moved, because several durable names may share one old id. Each name
      // then becomes a separate file with its own id and object.
      fs::copy_file(old, p);
      fs::permissions(p, fs::status(old).permissions());
      fs::copy_file(p, Object(id));
      Register(p, id);
      into.Dirs[dir][base] = Entry{id};
    }
  }
}

}  // namespace loomcrest::powercut
