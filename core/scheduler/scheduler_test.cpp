// The three schedulers' targets and admissions over telemetry situations.
#include <gtest/gtest.h>

#include "core/scheduler/adaptive.hpp"
#include "core/scheduler/fixed.hpp"
#include "core/scheduler/naive.hpp"

namespace korvane::scheduler {
namespace {

using records::TelemetrySample;

// An omitted argument leaves its reading empty, which is not the same as zero: sample(0) reports
// an empty queue, while sample({}) reports no queue at all and sends the controller down its probe
// path.
TelemetrySample sample(std::optional<int> queue, std::optional<double> ttft = {}, std::optional<double> speed = {}) {
  TelemetrySample s;
  s.queued_predictions = queue;
  s.ttft_seconds = ttft;
  s.tokens_per_second = speed;
  s.source = "lms_ps";
  return s;
}

TEST(Schedulers, AdmissionsFollowTargetCeilingParallelAndRunning) {
  // The smallest of 4, 8 and 4 is 4; with 3 running there is room for 1, however many of the 5 are
  // ready.
  EXPECT_EQ(FixedScheduler(4).admissions(3, 5, 8, 4), 1);
  // There is room for 4, but only 2 tasks are ready, so the ready count decides.
  EXPECT_EQ(FixedScheduler(4).admissions(0, 2, 8, 4), 2);
  EXPECT_EQ(FixedScheduler(0).admissions(0, 5, 8, 4), 0);
  // A negative target gives -2 - 0 = -2, which the floor turns into 0.
  EXPECT_EQ(FixedScheduler(-2).admissions(0, 5, 8, 4), 0);
  EXPECT_EQ(FixedScheduler(2).admissions(5, 5, 8, 8), 0);  // never negative
  // The target of 8 less 1 running leaves 7, below the 10 ready; the parallel limit of 16 does not
  // bind.
  EXPECT_EQ(NaiveScheduler(8).admissions(1, 10, 8, 16), 7);
  // The braces fill the fields in declaration order: target 4, running 3, ready 5, ceiling 8,
  // parallel limit 4, hence 4 - 3 = 1. The extra parentheses keep the macro from splitting its
  // argument at the commas inside the braces.
  EXPECT_EQ((SchedulerSnapshot{4, 3, 5, 8, 4}.admissions()), 1);
}

// One poll of the controller. The tables fill it by position, so the order of the fields must
// stay; a step that expects no change gives {} for the target and leaves the reason out.
struct Step {
  TelemetrySample sample;
  int running, ready;
  double at;
  std::optional<int> new_target;  // the change expected at this step
  std::string reason = "";
};

// The steps run in order against one scheduler, so each depends on the target, window and cooldown
// that earlier steps left behind.
struct Situation {
  std::string name;
  int starting, safe_maximum;
  std::optional<Baseline> baseline;
  std::vector<Step> steps;
};

// Feeds the situation's steps to a scheduler with the default controller
// settings and checks every step's change, or that none came.
void play(const Situation& situation) {
  // All tables share this one body, so a failure is told apart only by the situation's name and
  // the step's index, counted from 0.
  SCOPED_TRACE(situation.name);
  AdaptiveScheduler scheduler(situation.starting, situation.safe_maximum, config::ControllerConfig{},
                              situation.baseline);
  for (std::size_t i = 0; i < situation.steps.size(); ++i) {
    const Step& step = situation.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    // Read before observe, which may move the target itself; the decision's old target is compared
    // with this value.
    const int before = scheduler.target();
    const auto decision = scheduler.observe(step.sample, step.running, step.ready, step.at);
    // A fatal check, because the code below reads both optionals, and because later steps would
    // run from a wrong target. It leaves only this function, so the caller's loop still plays the
    // next situation.
    ASSERT_EQ(decision.has_value(), step.new_target.has_value());
    if (!decision) {
      EXPECT_EQ(scheduler.target(), before);
      continue;
    }
    EXPECT_EQ(decision->old_target, before);
    EXPECT_EQ(decision->new_target, *step.new_target);
    EXPECT_EQ(decision->reason, step.reason);
    // The decision has to report the running count handed in with this very step.
    EXPECT_EQ(decision->signals["running_workers"], step.running);
    EXPECT_EQ(scheduler.target(), *step.new_target);
  }
}

// Two rules are pinned by the times: a change needs three samples in a row that agree, and then
// the cooldown has to pass. After the change at 102, the reading at 111 comes too early although
// the queue is still waiting, while the one at 112.5 lowers the target again.
TEST(AdaptiveScheduler, MovesOneStepPerCooldownOnSustainedSignals) {
  // The limits follow from the baseline: 1.5 times 2.0 seconds is 3.0, and 0.7 times 40 is 28.
  const Baseline calibrated{2.0, 40.0};  // pressure: ttft > 3.0, speed < 28.0
  // Reasons are compared as whole strings, so these must match the controller's wording exactly,
  // including the "; " that joins two reasons.
  const std::string queue = "LM Studio queue remained non-zero";
  const std::string headroom = "ready backlog and sustained LM Studio headroom";
  const std::string probe =
      "cautious probe: ready backlog, occupied target, and live generation telemetry; queue depth unavailable";
  // In the row with figures equal to the limits, the queue is empty and tasks are ready, yet no
  // raise comes: health needs figures strictly better than 3.0 and 28. In the probe row only 1 of
  // 2 places is taken for three polls; the fourth finds both taken and raises at once, since the
  // earlier samples already count. The last two rows hold the signal for three samples at a bound,
  // where the target has no room to move.
  const std::vector<Situation> situations = {
      {"three queued samples lower the target",
       4, 8, std::nullopt,
       {{sample(1), 4, 2, 100, {}}, {sample(2), 4, 2, 101, {}}, {sample(1), 4, 2, 102, 3, queue}}},
      {"a clear sample in between resets the count",
       4, 8, std::nullopt,
       {{sample(1), 4, 2, 100, {}}, {sample(0), 4, 2, 101, {}}, {sample(1), 4, 2, 102, {}}, {sample(1), 4, 2, 103, {}},
        {sample(1), 4, 2, 104, 3, queue}}},
      {"three clear samples with a backlog raise it",
       2, 8, std::nullopt,
       {{sample(0), 2, 3, 100, {}}, {sample(0), 2, 3, 101, {}}, {sample(0), 2, 3, 102, 3, headroom}}},
      {"no backlog, no raise", 2, 8, std::nullopt,
       {{sample(0), 2, 0, 100, {}}, {sample(0), 2, 0, 101, {}}, {sample(0), 2, 0, 102, {}}}},
      {"the cooldown holds the next change back; samples in it still count",
       4, 8, std::nullopt,
       {{sample(1), 4, 2, 100, {}}, {sample(1), 4, 2, 101, {}}, {sample(1), 4, 2, 102, 3, queue},
        {sample(1), 3, 2, 105, {}}, {sample(1), 3, 2, 111, {}}, {sample(1), 3, 2, 112.5, 2, queue}}},
      {"degraded TTFT and speed against the baseline",
       4, 8, calibrated,
       {{sample({}, 3.5, 20), 4, 2, 100, {}}, {sample({}, 3.1, 27), 4, 2, 101, {}},
        {sample({}, 4.0, 10), 4, 2, 102, 3,
         "TTFT degraded relative to calibration; generation throughput degraded relative to calibration"}}},
      {"equal to the limits is neither pressure nor health",
       4, 8, calibrated,
       {{sample(0, 3.0, 28), 4, 2, 100, {}}, {sample(0, 3.0, 28), 4, 2, 101, {}}, {sample(0, 3.0, 28), 4, 2, 102, {}}}},
      {"no queue reported: a probe once the target is occupied",
       2, 8, std::nullopt,
       {{sample({}, 1.0), 1, 3, 100, {}}, {sample({}, 1.0), 1, 3, 101, {}}, {sample({}, 1.0), 1, 3, 102, {}},
        {sample({}, 1.0), 2, 3, 103, 3, probe}}},
      {"never above the safe maximum", 3, 3, std::nullopt,
       {{sample(0), 3, 3, 100, {}}, {sample(0), 3, 3, 101, {}}, {sample(0), 3, 3, 102, {}}}},
      {"never below one", 1, 8, std::nullopt,
       {{sample(5), 1, 3, 100, {}}, {sample(5), 1, 3, 101, {}}, {sample(5), 1, 3, 102, {}}}},
  };
  // Every situation gets a fresh scheduler inside play, so rows can be added, removed or reordered
  // freely.
  for (const auto& situation : situations) play(situation);
}

// A change takes a while to show: a lowered target waits for running
// attempts to finish, and generations under way finish with the figures of
// the old load. The controller judges the new target on its own load, and
// reads generation figures as the median of the newest three.
TEST(AdaptiveScheduler, JudgesATargetOnlyOnTheLoadItMakes) {
  // The samples of this test carry no speed, so only the time to first token can count as degraded
  // here.
  const Baseline calibrated{2.0, 40.0};  // pressure: ttft > 3.0
  const std::string queue = "LM Studio queue remained non-zero";
  const std::string ttft = "TTFT degraded relative to calibration";
  const std::string headroom = "ready backlog and sustained LM Studio headroom";
  // In the first row the readings from 113 to 115 are left out because 4 still run against a
  // target of 3; those from 116 to 118 count and give 2. The second row keeps ready at 0, so no
  // raise can mix with the decrease it watches for. In the fourth, the two cooldowns run from 102
  // and three samples from 122 on bring the raise at 124. In the fifth, a target of 4 needs four
  // generations, 113 to 116; the window starts again at 116 and is full at 118. The last two rest
  // on medians: 9, 1, 9 gives 9, and 1, 1, 9 gives 1.
  const std::vector<Situation> situations = {
      {"after a decrease, samples taken while more run than the target are left out",
       4, 8, std::nullopt,
       {{sample(1), 4, 2, 100, {}}, {sample(1), 4, 2, 101, {}}, {sample(1), 4, 2, 102, 3, queue},
        {sample(1), 4, 2, 113, {}}, {sample(1), 4, 2, 114, {}}, {sample(1), 4, 2, 115, {}},
        {sample(1), 3, 2, 116, {}}, {sample(1), 3, 2, 117, {}}, {sample(1), 3, 2, 118, 2, queue}}},
      {"slow generations that began before a decrease do not bring a second one",
       4, 8, calibrated,
       {{sample(0, 9.0), 4, 0, 100, {}}, {sample(0, 9.0), 4, 0, 101, {}}, {sample(0, 9.0), 4, 0, 102, 3, ttft},
        {sample(0, 9.0), 3, 0, 113, {}}, {sample(0, 9.0), 3, 0, 114, {}}, {sample(0, 1.0), 3, 0, 115, {}},
        {sample(0, 1.0), 3, 0, 116, {}}, {sample(0, 1.0), 3, 0, 117, {}}, {sample(0, 1.0), 3, 0, 118, {}}}},
      {"queue readings count as soon as the lowered load has formed, without waiting for generations",
       4, 8, calibrated,
       {{sample(1, 9.0), 4, 2, 100, {}}, {sample(1, 9.0), 4, 2, 101, {}},
        {sample(1, 9.0), 4, 2, 102, 3, queue + "; " + ttft},
        {sample(1), 3, 2, 113, {}}, {sample(1), 3, 2, 118, {}}, {sample(1), 3, 2, 121.5, 2, queue}}},
      {"without finished generations a raise waits two cooldowns after the change, then goes on the queue",
       3, 8, calibrated,
       {{sample(0, 1.0), 3, 2, 100, {}}, {sample(0, 1.0), 3, 2, 101, {}}, {sample(0, 1.0), 3, 2, 102, 4, headroom},
        {sample(0), 4, 2, 112, {}}, {sample(0), 4, 2, 113, {}}, {sample(0), 4, 2, 114, {}},
        {sample(0), 4, 2, 122, {}}, {sample(0), 4, 2, 123, {}}, {sample(0), 4, 2, 124, 5, headroom}}},
      {"after a raise, the generations that ran at the change do not bring the next one",
       3, 8, calibrated,
       {{sample(0, 1.0), 3, 2, 100, {}}, {sample(0, 1.0), 3, 2, 101, {}}, {sample(0, 1.0), 3, 2, 102, 4, headroom},
        {sample(0, 1.0), 4, 2, 113, {}}, {sample(0, 1.0), 4, 2, 114, {}}, {sample(0, 1.0), 4, 2, 115, {}},
        {sample(0, 1.0), 4, 2, 116, {}}, {sample(0, 1.0), 4, 2, 117, {}}, {sample(0, 1.0), 4, 2, 118, 5, headroom}}},
      {"one quick generation among slow ones does not hide the pressure",
       4, 8, calibrated,
       {{sample(0, 9.0), 4, 0, 100, {}}, {sample(0, 1.0), 4, 0, 101, {}}, {sample(0, 9.0), 4, 0, 102, 3, ttft}}},
      {"one slow generation among quick ones does not hold a raise back for long",
       2, 8, calibrated,
       {{sample(0, 1.0), 2, 3, 100, {}}, {sample(0, 1.0), 2, 3, 101, {}}, {sample(0, 9.0), 2, 3, 102, 3, headroom}}},
  };
  for (const auto& situation : situations) play(situation);
}

// A server with fewer slots than it reports queues what it cannot serve, and
// a request that waits too long times out and fails its attempt. A raise is
// taken back on the queue alone, and the figures of requests that waited
// under the heavier load do not lower the target a second time. Where the
// server keeps no queue (its throughput flat or falling past the knee) the
// controller climbs and settles on the generation figures as before.
TEST(AdaptiveScheduler, StepsBackFromAProbeThatMeetsAQueueAndSettlesOnItsOwnLoad) {
  // Unlike the test before it, this one also uses the speed limit, in its last row.
  const Baseline calibrated{2.0, 40.0};  // pressure: ttft > 3.0, speed < 28.0
  const std::string queue = "LM Studio queue remained non-zero";
  const std::string speed = "generation throughput degraded relative to calibration";
  const std::string headroom = "ready backlog and sustained LM Studio headroom";
  // A finished generation reported without a queue reading, so that figures and queue polls can be
  // interleaved in one row. The default speed equals the baseline, which leaves the time to first
  // token as the only figure that can be degraded.
  const auto generation = [](double ttft, double tokens_per_second = 40.0) {
    return sample({}, ttft, tokens_per_second);
  };
  // In the second row the 0 at 112.5 breaks the run, so 113 and 113.5 are only two waiting
  // readings. In the third, the lowered load forms at 124 with 4 running, so four slow generations
  // are passed over; three quick ones up to 126.6 then show the load, and the empty queue from
  // 126.8 to 127.2 allows the raise. In the last, target 4 needs the generations from 126 to 129,
  // and the samples from 129 to 131 at speed 25, under 28, lower it once; the 25s that follow
  // bring no second decrease.
  const std::vector<Situation> situations = {
      {"a probe that meets a queue steps back at once, before its generations finish",
       3, 8, calibrated,
       {{sample(0, 1.0), 3, 2, 100, {}}, {sample(0, 1.0), 3, 2, 101, {}}, {sample(0, 1.0), 3, 2, 102, 4, headroom},
        {sample(1), 4, 2, 112, {}}, {sample(1), 4, 2, 112.5, {}}, {sample(1), 4, 2, 113, 3, queue}}},
      {"a probe whose queue clears between readings is not taken back",
       3, 8, calibrated,
       {{sample(0, 1.0), 3, 2, 100, {}}, {sample(0, 1.0), 3, 2, 101, {}}, {sample(0, 1.0), 3, 2, 102, 4, headroom},
        {sample(1), 4, 2, 112, {}}, {sample(0), 4, 2, 112.5, {}}, {sample(1), 4, 2, 113, {}},
        {sample(1), 4, 2, 113.5, {}}}},
      {"requests that waited for a slot under the probe neither lower the target again nor hold its raise back",
       5, 8, calibrated,
       {{sample(1), 5, 2, 100, {}}, {sample(1), 5, 2, 101, {}}, {sample(1), 5, 2, 102, 4, queue},
        // the probe's attempts run on; the first ends long after the change
        {generation(9.0), 5, 2, 110, {}}, {sample(1), 5, 2, 123, {}},
        // the four requests under way when it ended waited under five
        {sample(0), 4, 2, 124, {}}, {generation(9.0), 4, 2, 124.2, {}}, {sample(0), 4, 2, 124.4, {}},
        {generation(9.0), 4, 2, 124.6, {}}, {sample(0), 4, 2, 124.8, {}}, {generation(9.0), 4, 2, 125, {}},
        {sample(0), 4, 2, 125.2, {}}, {generation(9.0), 4, 2, 125.4, {}}, {sample(0), 4, 2, 125.6, {}},
        // three of the lowered load's own show it healthy
        {generation(1.0), 4, 2, 126, {}}, {sample(0), 4, 2, 126.2, {}}, {generation(1.0), 4, 2, 126.4, {}},
        {generation(1.0), 4, 2, 126.6, {}}, {sample(0), 4, 2, 126.8, {}}, {sample(0), 4, 2, 127, {}},
        {sample(0), 4, 2, 127.2, 5, headroom}}},
      {"with no queue past the knee: climbs on healthy figures and steps back once where the speed falls",
       2, 8, calibrated,
       {{sample(0, 2.0, 40), 2, 5, 100, {}}, {sample(0, 2.0, 40), 2, 5, 101, {}},
        {sample(0, 2.0, 40), 2, 5, 102, 3, headroom},
        {sample(0, 2.0, 39), 3, 5, 112, {}}, {sample(0, 2.0, 38), 3, 5, 113, {}}, {sample(0, 2.0, 37), 3, 5, 114, {}},
        {sample(0), 3, 5, 115, {}}, {sample(0), 3, 5, 116, 4, headroom},
        {sample(0, 2.0, 25), 4, 5, 126, {}}, {sample(0, 2.0, 25), 4, 5, 127, {}}, {sample(0, 2.0, 25), 4, 5, 128, {}},
        {sample(0, 2.0, 25), 4, 5, 129, {}}, {sample(0, 2.0, 25), 4, 5, 130, {}},
        {sample(0, 2.0, 25), 4, 5, 131, 3, speed},
        // generations that shared the rate four ways finish after the change
        {sample(0), 4, 5, 132, {}}, {sample(0, 2.0, 25), 3, 5, 133, {}}, {sample(0, 2.0, 25), 3, 5, 134, {}},
        {sample(0, 2.0, 25), 3, 5, 135, {}}, {sample(0, 2.0, 25), 3, 5, 142, {}},
        {sample(0, 2.0, 40), 3, 5, 143, {}}, {sample(0, 2.0, 40), 3, 5, 144, {}}}},
  };
  for (const auto& situation : situations) play(situation);
}

// The controller's range is 1 to the safe maximum; construction forces both numbers into it, while
// a stored target enters as it is and is corrected only by a later change.
TEST(AdaptiveScheduler, ConstructionClampsAndAStoredTargetAboveTheMaximumComesDown) {
  EXPECT_EQ(AdaptiveScheduler(10, 4, {}).target(), 4);
  EXPECT_EQ(AdaptiveScheduler(0, 4, {}).target(), 1);
  // A maximum of 0 becomes 1, since otherwise the range would hold no valid target.
  EXPECT_EQ(AdaptiveScheduler(3, 0, {}).safe_maximum(), 1);
  AdaptiveScheduler scheduler(2, 4, {});
  scheduler.set_target(9);
  // With 9 running against a target of 9 the load counts as formed, so these two waiting readings
  // enter the window, one short of a change.
  for (double t : {100.0, 101.0}) EXPECT_FALSE(scheduler.observe(sample(2), 9, 1, t));
  const auto decision = scheduler.observe(sample(2), 9, 1, 102.0);
  // Fatal, because the next line reads the decision.
  ASSERT_TRUE(decision);
  // One step down from 9 would be 8, still above the maximum, so the change goes straight to 4.
  EXPECT_EQ(decision->new_target, 4);
}

}  // namespace
}  // namespace korvane::scheduler
