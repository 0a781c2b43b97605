// The gRPC peer of the wire benchmarks: an echo service on a loopback port of
// this process, answering unary calls with their own payload.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "tolvan_echo.grpc.pb.h"

namespace bench {

class UnaryEchoService final : public tolvanbench::Echo::Service {
  grpc::Status Unary(grpc::ServerContext*, const tolvanbench::Blob* in, tolvanbench::Blob* out) override {
    out->set_data(in->data());
    return grpc::Status::OK;
  }
};

struct UnaryEchoServer {
  UnaryEchoService service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  UnaryEchoServer() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&service);
    server = b.BuildAndStart();
  }
};

}  // namespace bench
