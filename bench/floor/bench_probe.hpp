#pragma once

// The measuring side shared by the floor and the project's bench program: both
// hand every page message to a Probe first. Messages whose command is "__bench"
// mark the phases of the page's bench module; every other message is timed on
// arrival. Figures are printed as one JSON line per event on stdout, with
// CLOCK_MONOTONIC timestamps so the driver can compare them with its own clock.

#include <dirent.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// CPU time in nanoseconds, from the scheduler's own account of each thread.
struct CpuTime {
  std::uint64_t ui = 0;
  std::uint64_t web = 0;
  std::map<std::string, std::uint64_t> ui_threads;   // by thread name
  std::map<std::string, std::uint64_t> web_threads;  // by thread name
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::vector<int> descendants(int root) {
  std::vector<std::pair<int, int>> parents;  // pid, ppid
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      int ppid = 0;
      rest >> state >> ppid;
      parents.emplace_back(pid, ppid);
    }
    closedir(dir);
  }
  std::vector<int> out, todo{root};
  while (!todo.empty()) {
    const int pid = todo.back();
    todo.pop_back();
    out.push_back(pid);
    for (const auto& [p, pp] : parents)
      if (pp == pid) todo.push_back(p);
  }
  return out;
}

// The name of the process or thread whose /proc folder this is.
inline std::string comm_at(const std::string& folder) {
  std::string name = read_text(folder + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

inline std::string comm(int pid) { return comm_at("/proc/" + std::to_string(pid)); }

// Time on a CPU of one thread (the first figure of its schedstat).
inline std::uint64_t run_ns(const std::string& task) {
  std::ifstream in(task + "/schedstat");
  std::uint64_t ns = 0;
  in >> ns;
  return ns;
}

// Time on a CPU of every thread of a process; with names, also per thread name.
inline std::uint64_t cpu_ns(int pid, std::map<std::string, std::uint64_t>* by_name = nullptr) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::uint64_t total = 0;
  if (DIR* dir = opendir(tasks.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = tasks + "/" + e->d_name;
      const std::uint64_t ns = run_ns(task);
      total += ns;
      if (by_name != nullptr) (*by_name)[comm_at(task)] += ns;
    }
    closedir(dir);
  }
  return total;
}

inline long pss_anon_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Pss_Anon:", 0) == 0) return std::atol(line.c_str() + 9);
  return 0;
}

// The engine's processes below this one (web, network), found by name.
inline std::vector<int> engine_processes() {
  std::vector<int> out;
  const int self = getpid();
  for (int pid : descendants(self))
    if (pid != self && comm(pid).rfind("WebKit", 0) == 0) out.push_back(pid);
  return out;
}

inline CpuTime cpu_now() {
  CpuTime t;
  t.ui = cpu_ns(getpid(), &t.ui_threads);
  for (int pid : engine_processes())
    if (comm(pid).find("WebProc") != std::string::npos) t.web += cpu_ns(pid, &t.web_threads);
  return t;
}

inline double now_s() { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

inline void emit(const std::string& json) {
  std::fputs(json.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

inline std::string fmt(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

class Probe {
 public:
  // Seconds the page waits, after its start-up, before the timed phases; the
  // private memory is read at the end of that wait.
  explicit Probe(double idle_s) : idle_s_(idle_s) {}

  // Called first for every message: true when it is the bench's own, which
  // then goes to bench() instead of the program.
  bool arrival(std::string_view body) {
    last_ = g_get_monotonic_time();
    if (!loaded_) {
      loaded_ = true;
      emit("{\"event\":\"loaded\",\"t\":" + fmt("%.6f", static_cast<double>(last_) / 1e6) + "}");
    }
    if (body.find("\"__bench\"") != std::string_view::npos) return true;
    if (timing_) arrivals_.push_back(last_);
    return false;
  }

  // answer receives the answer text, now or later, on the main thread.
  void bench(std::string_view body, std::function<void(std::string)> answer) {
    const gint64 at = last_;
    const std::string what = phase(body);
    if (what == "ready") {
      auto* pending = new std::function<void(std::string)>(std::move(answer));
      auto* self = this;
      struct Wait {
        Probe* probe;
        std::function<void(std::string)>* answer;
      };
      g_timeout_add(
          static_cast<guint>(idle_s_ * 1000),
          [](gpointer data) -> gboolean {
            auto* wait = static_cast<Wait*>(data);
            wait->probe->read_memory();
            (*wait->answer)("null");
            delete wait->answer;
            delete wait;
            return G_SOURCE_REMOVE;
          },
          new Wait{self, pending});
      return;
    }
    if (what == "seq_begin") {
      arrivals_.clear();
      timing_ = true;
      cpu_begin_ = cpu_now();
    } else if (what == "seq_end") {
      timing_ = false;
      const CpuTime end = cpu_now();
      std::vector<double> rt;
      for (std::size_t i = 1; i < arrivals_.size(); ++i)
        rt.push_back(static_cast<double>(arrivals_[i] - arrivals_[i - 1]));
      std::sort(rt.begin(), rt.end());
      const double calls = static_cast<double>(arrivals_.size());
      const auto per_call_us = [calls](std::uint64_t from, std::uint64_t to) {
        return fmt("%.1f", static_cast<double>(to - from) / 1e3 / calls);
      };
      // The threads, by name, that took a share of a microsecond a call or more.
      const auto threads = [&](const std::map<std::string, std::uint64_t>& from_names,
                               const std::map<std::string, std::uint64_t>& to_names) {
        std::string out;
        for (const auto& [name, ns] : to_names) {
          auto before = from_names.find(name);
          const std::uint64_t from = before == from_names.end() ? 0 : before->second;
          if (ns < from || static_cast<double>(ns - from) / 1e3 / calls < 1.0) continue;
          if (!out.empty()) out += ",";
          std::string shown;
          for (char c : name) shown += (c == '"' || c == '\\' || c < 0x20) ? '?' : c;
          out += "\"" + shown + "\":" + per_call_us(from, ns);
        }
        return out;
      };
      if (!rt.empty() && calls > 0)
        emit("{\"event\":\"sequential\",\"calls\":" + fmt("%.0f", calls) +
             ",\"rt_median_us\":" + fmt("%.1f", rt[rt.size() / 2]) +
             ",\"rt_p99_us\":" + fmt("%.1f", rt[rt.size() * 99 / 100]) +
             ",\"ui_cpu_us\":" + per_call_us(cpu_begin_.ui, end.ui) +
             ",\"web_cpu_us\":" + per_call_us(cpu_begin_.web, end.web) + ",\"ui_threads_us\":{" +
             threads(cpu_begin_.ui_threads, end.ui_threads) + "},\"web_threads_us\":{" +
             threads(cpu_begin_.web_threads, end.web_threads) + "}}");
    } else if (what == "flight_begin" || what == "fetch_begin") {
      phase_begin_ = at;
    } else if (what == "flight_end") {
      emit("{\"event\":\"in_flight\",\"ms\":" +
           fmt("%.2f", static_cast<double>(at - phase_begin_) / 1e3) + "}");
    } else if (what == "fetch_end") {
      emit("{\"event\":\"fetch\",\"ms\":" +
           fmt("%.2f", static_cast<double>(at - phase_begin_) / 1e3) + ",\"ok\":" +
           (body.find("\"ok\":true") != std::string_view::npos ? "true" : "false") + "}");
    } else if (what == "done") {
      emit("{\"event\":\"done\"}");
    }
    answer("null");
  }

 private:
  // The phase name: the text of the first "what" member.
  static std::string phase(std::string_view body) {
    const auto key = body.find("\"what\"");
    if (key == std::string_view::npos) return {};
    const auto open = body.find('"', body.find(':', key) + 1);
    const auto close = body.find('"', open + 1);
    if (open == std::string_view::npos || close == std::string_view::npos) return {};
    return std::string(body.substr(open + 1, close - open - 1));
  }

  void read_memory() {
    long kib = pss_anon_kib(getpid());
    std::string parts = "\"ui\":" + std::to_string(pss_anon_kib(getpid()));
    for (int pid : engine_processes()) {
      const long k = pss_anon_kib(pid);
      kib += k;
      parts += ",\"" + comm(pid) + "\":" + std::to_string(k);
    }
    emit("{\"event\":\"memory\",\"pss_anon_mib\":" + fmt("%.2f", static_cast<double>(kib) / 1024) +
         ",\"kib\":{" + parts + "}}");
  }

  double idle_s_;
  bool loaded_ = false;
  bool timing_ = false;
  std::vector<gint64> arrivals_;
  CpuTime cpu_begin_;
  gint64 phase_begin_ = 0;
  gint64 last_ = 0;
};

}  // namespace bench
