#pragma once
// The lock across processes over a file the program reads, changes and writes back (a JSON store,
// a settings file): another process (a second lumora-cli, the desktop program) doing the same at
// the same moment would otherwise read before this one's rename and write its own copy over it,
// losing a change both were told was saved. The lock is an exclusive flock on a lock file beside
// the store, held from the read to the rename. flock belongs to an open file description, so two
// holders in one process exclude each other as well.
//
//   const store_lock::Held held(store_lock::beside(folder / "state.json"));
//   auto map = read(...); change(map); atomic_file::write_file(...);
//
// Safe from any thread; never take it while waiting for anything but file work.
#include <filesystem>

namespace lumora::store_lock {

// ".{name}.lock" in the folder of `file`: hidden, so no listing of the folder takes it for a store.
std::filesystem::path beside(const std::filesystem::path &file);

class Held {
  public:
    // Waits until the lock is this holder's. Creates the lock file when missing (not its folder).
    // Whatever else lies at its name (a FIFO, a device, a link, a folder) is set aside as the
    // store files are (store_files): a warning names it, a folder is renamed beside it, the rest
    // removed, and a regular file made in its place. The lock is held only once the name still
    // names the file locked, so two processes never hold locks on two different files. Throws
    // lumora::Error "lock: {lock file}: {reason}" when it cannot be made or taken.
    explicit Held(const std::filesystem::path &lock_file);
    ~Held();
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

  private:
    int fd_ = -1;
};

} // namespace lumora::store_lock
