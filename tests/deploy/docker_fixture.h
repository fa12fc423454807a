#pragma once
// The recording docker stand-in (tests/deploy/standins/docker) in a folder of its own, with its
// state, its answer rules and what it recorded.
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/json.h"
#include "common/run.h"
#include "support/temp_dir.h"

namespace zt::testing {

inline const std::string kDockerStandin = std::string(ZT_SOURCE_DIR) + "/tests/deploy/standins/docker";

struct DockerCall {
  std::vector<std::string> args;
  std::optional<std::string> input;
};

struct DockerRule {
  std::string contains;
  std::string out;
  int status = 0;
};

// The stand-in installed in `dir` (made when missing) as "docker".
class DockerStandin {
 public:
  explicit DockerStandin(std::string dir) : dir_(std::move(dir)) {
    (void)fs::make_dirs(dir_, 0755);
    auto text = fs::read_file(kDockerStandin);
    (void)fs::write_file(dir_ + "/docker", text ? *text : "", 0755);
    containers({"box"});
  }
  const std::string& dir() const { return dir_; }
  // `driver`: of the container's one network, named `network_name`.
  void containers(const std::vector<std::string>& names, const std::string& gateway = "172.17.0.1",
                  const std::string& network = "172.17.0.1/16", const std::string& network_name = "bridge",
                  const std::string& driver = "bridge", const std::vector<std::string>& stopped = {}) {
    json::Ordered s = json::Ordered::object();
    s["containers"] = names;
    s["stopped"] = stopped;
    s["gateway"] = gateway;
    s["network"] = network;
    s["network_name"] = network_name;
    json::Ordered drivers = json::Ordered::object();
    drivers[network_name] = driver;
    s["drivers"] = drivers;
    (void)fs::write_file(dir_ + "/state.json", json::write(s), 0644);
  }
  void rules(const std::vector<DockerRule>& rs) {
    json::Ordered list = json::Ordered::array();
    for (const auto& r : rs) {
      json::Ordered o = json::Ordered::object();
      o["contains"] = r.contains;
      o["out"] = r.out;
      o["status"] = r.status;
      list.push_back(o);
    }
    (void)fs::write_file(dir_ + "/rules.json", json::write(list), 0644);
  }
  std::vector<DockerCall> calls() const {
    std::vector<DockerCall> out;
    auto text = fs::read_file(dir_ + "/docker-record.jsonl");
    if (!text) return out;
    size_t i = 0;
    while (i < text->size()) {
      size_t j = text->find('\n', i);
      if (j == std::string::npos) j = text->size();
      if (auto v = json::parse(std::string_view(*text).substr(i, j - i)); v) {
        DockerCall c;
        for (const auto& a : (*v)["args"]) c.args.push_back(a.get<std::string>());
        if ((*v)["input"].is_string()) c.input = (*v)["input"].get<std::string>();
        out.push_back(std::move(c));
      }
      i = j + 1;
    }
    return out;
  }
  // A program of the container's own (found before this machine's in what "exec" runs): it
  // prints `out` and ends with `status`.
  void tool(const std::string& name, const std::string& out, int status = 0) {
    const std::string tools = dir_ + "/container-bin";
    (void)fs::make_dirs(tools, 0755);
    (void)fs::write_file(tools + "/" + name + ".out", out, 0644);
    (void)fs::write_file(tools + "/" + name, "#!/bin/sh\ncat \"$0.out\"\nexit " + std::to_string(status) + "\n", 0755);
  }
  void clear() { ::unlink((dir_ + "/docker-record.jsonl").c_str()); }
  std::string home(const std::string& user) const { return dir_ + "/home/" + user; }

 private:
  std::string dir_;
};

}  // namespace zt::testing
