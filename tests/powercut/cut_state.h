// What a power cut keeps: the model behind powercut_fs.
//
// The state folder holds live/ (every change applied at once: what the mount
// shows) and objects/ (the durable content of each file, by file id). The
// durable names are a map per directory id; what changed since is an ordered
// log of operations. Files and directories get an id when they are created
// (the live inode number finds it again), so a rename of a file with unsynced
// data, or of its directory, keeps both right.
//
// Durability, as on ext4 without its delayed-allocation heuristics, but strict
// about names:
// - fsync/fdatasync of a file makes its writes, truncates, allocations and
//   chmods durable, and nothing else: not its name.
// - fsync of a directory makes the name changes in it durable: creates,
//   mkdirs, unlinks, rmdirs and its half of a rename (a rename across two
//   directories needs both). A file or directory whose name never reached a
//   durable directory is gone after a cut, whatever was synced inside it.
//   Real ext4 commits a create with the next fsync of the file in the same
//   journal transaction; this model does not, because it is the one that
//   catches a missing directory sync.
// - A file opened with O_SYNC or O_DSYNC syncs after every write.
// - sync(2), syncfs(2) and sync_file_range(2) do not reach a FUSE file system
//   and make nothing durable; timestamps and owners are not modelled.
//
// Cut(no seed) throws the log away. Cut(seed) first applies a prefix of the
// log in its order, of a length drawn from the seed: some of what was not
// synced reached the disk. Either way live/ is then rebuilt from the durable
// state, as after a reboot: unreachable files are dropped, every file and
// directory gets a new id, and the handles opened before fail with EIO.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace loomcrest::powercut {

// A directory entry: the file or directory it names.
struct Entry {
  uint64_t Id = 0;
  bool Dir = false;
  mode_t Mode = 0;  // a directory's permissions (a file's live in its object)
};

class CutState {
 public:
  // Adopts what state/live holds as the durable state.
  explicit CutState(std::filesystem::path state);
  ~CutState();
  CutState(const CutState&) = delete;
  CutState& operator=(const CutState&) = delete;

  // The live path for a mount path ("/" or "/a/b").
  [[nodiscard]] std::filesystem::path Live(const std::string& path) const;
  // The id of the live file or directory at a mount path; nullopt when absent.
  std::optional<uint64_t> IdOf(const std::string& path) const;

  // Records a change already made in live/. New files and directories come
  // first through Created.
  uint64_t Created(const std::string& path);
  void Linked(const std::string& path, const Entry& entry);
  void Unlinked(const std::string& path, const Entry& entry);
  void Renamed(const std::string& from, const std::string& to, const Entry& entry);
  // Returns false when the bytes could not be kept in the log.
  bool Wrote(uint64_t file, int64_t offset, const char* data, int64_t length);
  void Truncated(uint64_t file, int64_t size);
  void Chmodded(uint64_t file, mode_t mode);

  void SyncFile(uint64_t file);
  void SyncDir(uint64_t dir);
  // Returns how many logged operations were kept.
  size_t Cut(std::optional<uint64_t> seed);

  [[nodiscard]] size_t Pending() const { return log_.size(); }

 private:
  enum class Kind { Write, Truncate, Chmod, Move };
  struct rebuild;
  // One half of a name change: the name in a directory, and whether that
  // directory still waits for its fsync.
  struct Name {
    uint64_t Dir = 0;
    std::string Base;
    bool Waiting = true;
  };
  // A change not yet durable. Write, Truncate and Chmod change the file
  // Target.Id; a Move takes the name From out (if it still names Target) and
  // puts Target under To: a create has only To, an unlink only From.
  struct Op {
    Kind What = Kind::Write;
    Entry Target;
    int64_t Offset = 0;  // Write: file offset; Truncate: new size
    int64_t Length = 0;  // Write: bytes, kept in the log file at LogOffset
    int64_t LogOffset = 0;
    mode_t Mode = 0;
    std::optional<Name> From{};
    std::optional<Name> To{};
  };

  [[nodiscard]] std::filesystem::path Object(uint64_t id) const;
  Name NameOf(const std::string& path) const;
  void Register(const std::filesystem::path& live, uint64_t id);
  void Apply(const Op& op);
  void ApplyName(const Name& name, const Entry& entry, bool put);
  void Adopt(const std::filesystem::path& live, uint64_t dir);
  void Materialize(uint64_t old_dir, const std::filesystem::path& live, uint64_t dir, rebuild& into);

  std::filesystem::path state_;
  std::filesystem::path live_;
  std::filesystem::path objects_;
  int log_fd_ = -1;
  int64_t log_end_ = 0;
  uint64_t next_id_ = 1;
  std::unordered_map<ino_t, uint64_t> ids_;                // live inode -> id
  std::map<uint64_t, std::map<std::string, Entry>> dirs_;  // durable entries by directory id
  std::vector<Op> log_;
};

}  // namespace loomcrest::powercut
