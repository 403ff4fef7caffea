// What the daemon knows about the machine it runs on, gathered once at start-up for the
// banner, the problem report and the QV2 version reply.
#pragma once
#include <string>

struct SystemInfo {
  std::string processor;      // model name, " Virtual" and the hypervisor's name appended
  int processorCount = 1;
  bool invariantTsc = false;
  bool virtualised = false;     // systemd-detect-virt named a VM or a container
  bool virtualMachine = false;  // systemd-detect-virt --vm named a VM: the clock is a guest's
  std::string osText;         // PRETTY_NAME and kernel release
  std::string osLike;         // ID_LIKE, at most 16 characters
  double osVersion = 0;
  unsigned kernelMajor = 0, kernelMinor = 0;
  std::string hostName;       // cut at the first '.'
  std::string domainName = "WORKGROUP";
};

extern SystemInfo systemInfo;
void GatherSystemInfo();
