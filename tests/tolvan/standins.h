// Stand-ins for the two outside daemons a client meets on its routes, speaking
// only the exchanges the client and endpoint rely on, on loopback:
//   FrontEnd  accepts TCP, reads the shared-port request and passes the
//             connection's descriptor to the endpoint socket it names;
//   Broker    a command server for the broker request command that answers the
//             control records and has a registered target connect back
//             (standard) or relays the target over the requester's connection
//             (streaming, and nested requests).
// A target is a command server's ServeConn on the connection it made.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tolvan/server/server.h"
#include "tolvan/stream/net.h"

namespace tolvan::standins {

class FrontEnd {
 public:
  // resetTargets: read the request, then close without passing it on.
  FrontEnd(std::string socketDir, bool resetTargets = false);
  ~FrontEnd();
  std::string Addr() const { return listener_->Addr(); }
  int requests() const { return requests_.load(); }

 private:
  void serve(std::unique_ptr<stream::NetConn> c);
  std::string dir_;
  bool reset_;
  std::unique_ptr<stream::Listener> listener_;
  std::thread thread_;
  std::mutex mu_;  // guards active_
  std::condition_variable idle_;
  int active_ = 0;  // connection threads still running (detached, so none piles up)
  std::atomic<int> requests_{0};
};

struct BrokerOptions {
  std::string version = "$VelmarVersion: 25.13.0 2026-01-02 build pkg $";
  bool silent = false;           // reads requests and never answers
  bool wrongClaimFirst = false;  // standard: a connection with another id comes first
  bool refuse = false;           // answers Result = false
};

// Seen by the broker, for tests to check.
struct BrokerRequest {
  std::string QRBID, ClaimId, Name, MyAddress, Route;
  bool StreamingRequired = false;
};

class Broker {
 public:
  // target: the command server that serves connections to registered ids.
  Broker(server::Server* target, BrokerOptions opts = {});
  ~Broker();
  std::string Addr() const { return listener_->Addr(); }
  void Register(const std::string& id) {
    std::lock_guard l(mu_);
    ids_.push_back(id);
  }
  std::vector<BrokerRequest> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  base::Status handle(const base::ContextPtr& ctx, server::Conn& c);
  void connectBack(std::string addr, std::string claim);
  void serveTarget(std::shared_ptr<stream::NetConn> conn);

  server::Server* target_;
  BrokerOptions opts_;
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<stream::Listener> listener_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;  // guards ids_, requests_ and workers_
  std::vector<std::string> ids_;
  std::vector<BrokerRequest> requests_;
  std::vector<std::thread> workers_;
};

// One client through the front end at frontAddr to endpoint id: it sends
// text, the connection accepted from l answers "echo " + text, and the client
// checks the answer.
base::Status EchoViaFrontEnd(stream::NetListener& l, const std::string& frontAddr, const std::string& id,
                             const std::string& text);

}  // namespace tolvan::standins
