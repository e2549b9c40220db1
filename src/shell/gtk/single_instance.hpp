#pragma once
// One launcher window per user and data folder. The first launcher claims a name
// derived from its data folder (an abstract Unix socket: nothing on disk, and gone
// with the process however it ends); a later start finds it there, asks the running
// launcher to bring its window to the front, and ends. Both sides accept only a peer of
// the same user.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace kv::shell::gtk {

class SingleInstance {
 public:
  enum class Claim {
    ours,       // this process holds the name: it shows the window and serves later starts
    presented,  // a running launcher showed its window: this process ends
    unclaimed,  // no answer to be had (another user, a launcher that hangs): run alone
  };

  // Claims the name of `data_folder` for a launcher of build `build`. A running
  // launcher that is on its way out (it has started a newer build) answers so, and the
  // claim waits for it to go.
  static SingleInstance claim(const std::filesystem::path& data_folder, std::uint64_t build);

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  ~SingleInstance();

  Claim outcome() const { return outcome_; }

  // From now on every later start is answered on the main loop: `present` brings the
  // window to the front, unless `leaving` says this launcher is ending (it then tells the
  // newcomer to take over once it has gone). A newer build is always told to take over:
  // it was started by this launcher's self-update.
  void serve(std::function<void()> present, std::function<bool()> leaving);

 private:
  SingleInstance(Claim outcome, int listener) : outcome_(outcome), listener_(listener) {}
  static int on_connection(int fd, unsigned condition, void* self);
  void answer(int connection);

  Claim outcome_;
  int listener_ = -1;
  std::uint64_t build_ = 0;
  unsigned watch_ = 0;
  std::function<void()> present_;
  std::function<bool()> leaving_;
};

}  // namespace kv::shell::gtk
