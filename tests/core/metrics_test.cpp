#include <gtest/gtest.h>

#include "hex.h"
#include "metrics.h"
#include "page.h"
#include "world.h"

// The worst tick stays visible for at least one whole window after it, and no longer than two, so
// a reader polling once a window never misses one and never sees one twice over a quiet stretch.
TEST(worst, windows) {
    struct Case {
        const char *name;
        std::vector<double> ticks;
        double worst;
    };
    std::vector<double> late(WorstTicks * 2 - 2, 0.001), gone(WorstTicks * 2 - 1, 0.001);
    late.insert(late.begin(), 0.3);
    gone.insert(gone.begin(), 0.3);
    const Case cases[] = {
        {"no tick yet", {}, 0},
        {"within the window", {0.1, 0.3, 0.2}, 0.3},
        {"a whole window later", std::vector<double>(late.begin(), late.begin() + WorstTicks + 1), 0.3},
        {"until the next window is full", late, 0.3},
        {"gone once it is", gone, 0.001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Worst w;
        for (double t : c.ticks)
            w.observe(t);
        EXPECT_EQ(w.value(), c.worst);
    }
}

// The counters the status page draws, a session's upgrade and command, and the process' series
// only where the adapter gave a reader for them.
TEST(metrics, sessionandprocess) {
    World w;
    ASSERT_EQ(w.request(World::upgrade(w.pid)).act, Act::KEEP);
    Outcome o = onframes(w.sest, *w.cs, hex("81 81 01 02 03 04 73"), TimePoint{}, w.log); // masked "r"
    ASSERT_EQ(o.act, Act::WAIT);
    w.sest.stats.tickworst.observe(0.25);
    std::string page = metricsreply(w.sest);
    for (const char *line : {"\nmazeserver_upgrades_total 1\n", "\nmazeserver_commands_total 1\n",
                             "\nmazeserver_frames_held_total 0\n",
                             "\n# TYPE mazeserver_tick_duration_worst_seconds "
                             "gauge\nmazeserver_tick_duration_worst_seconds 0.25\n"})
        EXPECT_NE(page.find(line), std::string::npos) << line;
    EXPECT_EQ(page.find("process_"), std::string::npos) << "no reader, no process series";

    w.sest.readproc = [] { return Procfigs{4096000, 17, 1024, 1.5}; };
    page = metricsreply(w.sest);
    for (const char *line :
         {"\n# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes 4096000\n",
          "\nprocess_open_fds 17\n", "\nprocess_max_fds 1024\n",
          "\n# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total 1.5\n"})
        EXPECT_NE(page.find(line), std::string::npos) << line;
}

TEST(httproutes, statuspage) {
    World w;
    Outcome o = w.request("GET /status HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(o.act, Act::CLOSE);
    EXPECT_EQ(w.cs->connf, Connf::DISCONNECTING);
    EXPECT_EQ(o.out, httpok(Head::PLAIN, "text/html; charset=utf-8", statuspage()));
    EXPECT_EQ(w.log.str(),
              "[[[[[ Incoming Request: \nGET /status HTTP/1.1\r\nHost: h\r\n\r\n\nSending the status page\n");
}
