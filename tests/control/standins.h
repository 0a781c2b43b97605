// Stand-ins of the daemon's control commands that the shell's clients call
// before the real handlers exist, on a Tolvan command server on a loopback
// port:
//   Scheduler     command 74008: create, drop and adopt schedules by name;
//   Coordinator   command 74003: one node of a consensus group, applying
//                 batches when it leads and naming its leader otherwise;
//   Scripted      any command: one fixed reply to every request.
// Every request received is kept for the test to look at. Each stand-in is
// made with New and lives as long as the host's server holds its handler.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "rovel/record.h"
#include "tolvan/server/server.h"
#include "tolvan/stream/net.h"

namespace control_standins {

inline constexpr int64_t kConsistentCommand = 74003;
inline constexpr int64_t kSyncCommand = 74004;
inline constexpr int64_t kBackupCommand = 74007;
inline constexpr int64_t kScheduleCommand = 74008;

// The requests one stand-in received, in arrival order.
class Requests {
 public:
  void add(const rovel::Rovel& request);
  std::vector<std::shared_ptr<rovel::Rovel>> all() const;
  std::shared_ptr<rovel::Rovel> last() const;  // an empty record when none came

 private:
  mutable std::mutex mu_;  // guards seen_
  std::vector<std::shared_ptr<rovel::Rovel>> seen_;
};

// A command server on 127.0.0.1 that takes CLAIMTOBE and FS, leaves
// authentication optional and grants every level. Stops serving and waits
// for its connections when destroyed.
class CommandHost {
 public:
  CommandHost();
  ~CommandHost();
  CommandHost(const CommandHost&) = delete;
  CommandHost& operator=(const CommandHost&) = delete;

  const std::string& addr() const { return addr_; }
  tolvan::server::Server& server() { return *server_; }

 private:
  std::unique_ptr<tolvan::server::Server> server_;
  std::unique_ptr<tolvan::stream::Listener> listener_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread serving_;
  std::string addr_;
};

// The schedule controller: Action "create" (Name, Every, Statement, Dialect),
// "drop" (Name) or "adopt"; replies Ok with a Note, or Ok false with Error.
class Scheduler {
 public:
  static std::shared_ptr<Scheduler> New(CommandHost& host);
  std::shared_ptr<rovel::Rovel> handle(const rovel::Rovel& request);

  Requests requests;
  std::set<std::string> names() const;

 private:
  mutable std::mutex mu_;                         // guards schedules_
  std::map<std::string, std::string> schedules_;  // name -> interval text
};

// One node of a consensus group serving ControlOp "apply" of a JSON batch.
class Coordinator {
 public:
  static std::shared_ptr<Coordinator> New(CommandHost& host);

  // Makes this node a follower that names leaderAddr (empty: it leads).
  void follow(std::string leaderAddr, std::string leaderID);
  // Writes to table are refused, as to a table another writer owns.
  void own(std::string table);
  std::shared_ptr<rovel::Rovel> HandleControlAs(const rovel::Rovel& request);

  Requests requests;
  // The batches applied while leading, as received.
  std::vector<std::string> applied() const;

 private:
  mutable std::mutex mu_;  // guards everything below
  std::string leaderAddr_;
  std::string leaderID_;
  std::set<std::string> owned_;
  std::vector<std::string> applied_;
};

// Answers every request of command with the reply set last (an empty record
// at first). While held, a request waits for release, at most 30 s.
class Scripted {
 public:
  static std::shared_ptr<Scripted> New(CommandHost& host, int64_t command);
  void reply(std::shared_ptr<rovel::Rovel> r);
  void hold();
  void release();

  Requests requests;

 private:
  std::shared_ptr<rovel::Rovel> handle(const rovel::Rovel& request);

  std::mutex mu_;  // guards reply_ and held_
  std::condition_variable cv_;
  std::shared_ptr<rovel::Rovel> reply_ = rovel::Rovel::New();
  bool held_ = false;
};

}  // namespace control_standins
