/*
 * Snapshots parent links and CPU times from /proc, follows the links down from a root pid, then
 * sums CPU time, resident memory and open descriptors over that tree. The last two are read after
 * the snapshot, so a process that exits in between can add CPU time but zero for them.
 */
#include "loadgen/proc.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace loadgen {
namespace {

struct Stat {
  pid_t Pid = 0;
  pid_t Parent = 0;
  double CpuSeconds = 0;
};

// Fields after the command, which may itself hold spaces and parentheses.
bool ReadStat(pid_t pid, Stat& stat) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return false;
  // The last ')' ends the command: for "7 (a) b) S 1" the split starts at S, making fields[0] the
  // state and fields[1] the parent.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  if (fields.size() < 15) return false;
  stat.Pid = pid;
  stat.Parent = static_cast<pid_t>(std::atol(fields[1].c_str()));
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Own time and that of reaped children: forking proxies end their helpers as they go.
  double total = 0;
  // These four are in clock ticks: at 100 per second, a sum of 250 gives 2.5 seconds.
  for (int i = 11; i <= 14; ++i) total += std::atof(fields[i].c_str());
  stat.CpuSeconds = total / ticks;
  return true;
}

std::vector<Stat> AllProcesses() {
  std::vector<Stat> all;
  DIR* dir = ::opendir("/proc");
  if (!dir) return all;
  while (dirent* entry = ::readdir(dir)) {
    // Names such as "self" convert to 0 and are dropped; a process gone before its stat is read is
    // skipped.
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    Stat stat;
    if (pid > 0 && ReadStat(pid, stat)) all.push_back(stat);
  }
  ::closedir(dir);
  return all;
}

std::uint64_t ResidentBytes(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (file >> key) {
    if (key == "VmRSS:") {
      std::uint64_t kib = 0;
      file >> kib;
      return kib * 1024;
    }
    file.ignore(1 << 12, '\n');
  }
  return 0;
}

std::uint64_t CountDescriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return 0;
  std::uint64_t count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

std::vector<pid_t> TreeOf(pid_t root, const std::vector<Stat>& all) {
  std::vector<pid_t> tree{root};
  // The vector grows during the walk, so it is indexed: push_back may invalidate iterators, and
  // appended children get their own turn later.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& stat : all) {
      if (stat.Parent == tree[i]) tree.push_back(stat.Pid);
    }
  }
  return tree;
}

}  // namespace

std::vector<pid_t> ProcessTree(pid_t root) {
  return TreeOf(root, AllProcesses());
}

ProcessCost ReadCost(pid_t root) {
  ProcessCost cost;
  const auto all = AllProcesses();
  for (pid_t pid : TreeOf(root, all)) {
    for (const auto& stat : all) {
      // A root absent from the snapshot is still in the tree but matches nothing here, leaving
      // Found false.
      if (stat.Pid != pid) continue;
      cost.Found = true;
      cost.CpuSeconds += stat.CpuSeconds;
      cost.Rss += ResidentBytes(pid);
      cost.Descriptors += CountDescriptors(pid);
    }
  }
  return cost;
}

}  // namespace loadgen
