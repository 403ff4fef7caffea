// One qvprobe run: dispatch of the chosen command to its query and report.
#pragma once
#include <string>

#include "common/result.h"
#include "probe/command_line.h"

class ProbeRun {
 public:
  ProbeRun(const ProbeSettings& s, std::string hostName, std::string domainName)
      : s_(s), host_(std::move(hostName)), domain_(std::move(domainName)) {}
  ResultCode Dispatch();

 private:
  ResultCode Query(int command);
  ResultCode DriftCommand();  // csv and txt
  ProbeSettings s_;
  std::string host_, domain_;
};

// The host name (cut at the first '.'), the domain and the operating system text.
void ProbeSystemInfo(std::string* host, std::string* domain, std::string* os);
