// What the run views print, rendered to markup: agent output stays text, and
// the activity feed shows the newest lines only.
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { ActivityLine } from "../../state/work/slice";
import { sendPlanning } from "../../state/work/conversation";
import { makeApp, projectInfo, settled, workingCore } from "../../test/harness";
import { task } from "../../test/runs";
import { AppProvider } from "../context";
import { blockerNames, ConversationView, Notices } from "./ConversationView";
import { ActivityFeed } from "./RunDetailRail";
import { OutputPanel } from "./TaskInspector";
import { named } from "../../test/checks";

const HOSTILE = '<script>alert("x")</script><img src=x onerror="alert(1)"><b>done</b>';

describe("agent output", () => {
  it("shows markup and scripts in the worker's output as text", () => {
    const html = renderToStaticMarkup(
      <OutputPanel artifacts={{ output: HOSTILE, stderr: "<i>warn</i>", validation: "" }} task={task("a", "merged")} />,
    );
    expect(html).not.toContain("<script");
    expect(html).not.toContain("<img");
    expect(html).not.toContain("<b>");
    expect(html).toContain("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;");
    expect(html).toContain("&lt;b&gt;done&lt;/b&gt;\n&lt;i&gt;warn&lt;/i&gt;");
  });

  it("falls back to the task's summary, then to the placeholder", () => {
    expect(renderToStaticMarkup(<OutputPanel artifacts={null} task={task("a", "merged", [], { summary: "<u>ok</u>" })} />)).toContain(
      "&lt;u&gt;ok&lt;/u&gt;",
    );
    expect(renderToStaticMarkup(<OutputPanel artifacts={{ output: "", stderr: "", validation: "" }} task={task("a", "pending")} />)).toContain(
      "Worker output will appear after the first completed attempt.",
    );
  });

  // The worker saves its output when the attempt ends: one under way has none yet.
  it.each([
    [{ attempts: 1 }, "Attempt 1 is under way; its output shows here once it ends."],
    [{ attempts: 3 }, "Attempt 3 is under way; its output shows here once it ends."],
  ])("says an attempt under way has no output yet (%j)", (fields, text) => {
    const html = renderToStaticMarkup(<OutputPanel artifacts={{ output: "", stderr: "", validation: "" }} task={task("a", "running", [], fields)} />);
    expect(html).toContain(text);
    expect(html).not.toContain("first completed attempt");
  });

  it("does not show an earlier attempt's logs as the running one's", () => {
    const earlier = { output: "attempt one wrote this", stderr: "", validation: "", attempt: 1 };
    const running = renderToStaticMarkup(<OutputPanel artifacts={earlier} task={task("a", "running", [], { attempts: 2 })} />);
    expect(running).toContain("Attempt 2 is under way; its output shows here once it ends.");
    expect(running).not.toContain("attempt one wrote this");
    const ended = renderToStaticMarkup(<OutputPanel artifacts={earlier} task={task("a", "failed", [], { attempts: 1 })} />);
    expect(ended).toContain("attempt one wrote this");
  });
});

describe("the activity feed", () => {
  const line = (n: number, detail = `detail ${n}`): ActivityLine => ({
    taskId: "a",
    taskTitle: "Task a",
    kind: "step",
    title: `step ${n}`,
    detail,
    tone: "info",
    id: `0-${n}`,
    time: "08:00:00",
  });

  it("shows the newest 60 of 61 lines, with tone and kind as classes", () => {
    const html = renderToStaticMarkup(<ActivityFeed lines={Array.from({ length: 61 }, (_, n) => line(n))} complete={false} />);
    expect(html).not.toContain(">step 0<");
    expect(html).toContain(">step 1<");
    expect(html).toContain(">step 60<");
    expect(html.match(/<li /g)).toHaveLength(60);
    expect(html).toContain('class="feed-line tone-info kind-step"');
  });

  it("keeps a step's detail as text", () => {
    const html = renderToStaticMarkup(<ActivityFeed lines={[line(1, HOSTILE)]} complete />);
    expect(html).not.toContain("<script");
    expect(html).toContain("&lt;script&gt;");
  });

  it("says what it waits for while empty", () => {
    expect(renderToStaticMarkup(<ActivityFeed lines={[]} complete={false} />)).toContain("Waiting for the first worker step…");
    expect(renderToStaticMarkup(<ActivityFeed lines={[]} complete />)).toContain("Steps appear here as workers report them.");
  });
});

describe("the blockers notice", () => {
  it("names the failing checks, or one placeholder while the environment loads", () => {
    const checks = [
      named("Git", { level: "FAIL" as const, detail: "" }),
      named("lms CLI", { level: "WARN" as const, detail: "" }),
      named("OpenCode", { level: "FAIL" as const, detail: "" }),
    ];
    expect(blockerNames(checks, false)).toEqual(["Git", "OpenCode"]);
    expect(blockerNames(checks, true)).toEqual(["Environment check"]);
    expect(blockerNames([], false)).toEqual([]);
  });
});

describe("the notices before a project is open", () => {
  const noticesOf = () => {
    const { app } = makeApp(workingCore([]));
    const notices = () =>
      renderToStaticMarkup(
        <AppProvider app={app}>
          <Notices />
        </AppProvider>,
      );
    return { app, notices };
  };

  it("offer the installation each missing tool needs, beside the set-up center and LM Studio's page", () => {
    const { app, notices } = noticesOf();
    app.set({ environment: { environmentLoading: false, checks: [named("OpenCode", { level: "FAIL", detail: "not found" })] } });
    expect(notices()).toContain("OpenCode worker is not installed yet.");
    expect(notices()).toContain("Open Setup Center");
    expect(notices()).toContain("Install OpenCode");
    expect(notices()).not.toContain("Download lms CLI");

    app.set({ environment: { checks: [named("lms CLI", { level: "WARN", detail: "not found" })] } });
    expect(notices()).toContain("LM Studio CLI (lms) is not installed yet.");
    expect(notices()).toContain("Get LM Studio Desktop");
    expect(notices()).toContain("Download lms CLI");
    expect(notices()).not.toContain("Install OpenCode");

    // Another backend needs no lms, and a passing lms needs no download.
    app.set({ environment: { checks: [named("lms CLI", { level: "PASS", detail: "lms 0.3" })] } });
    expect(notices()).not.toContain("Download lms CLI");
  });

  // Where the installation's card stood, its outcome says what it did, above
  // what still needs doing, until it is dismissed.
  it("say what a finished installation did", () => {
    const { app, notices } = noticesOf();
    app.set({
      environment: {
        environmentLoading: false,
        checks: [named("lms CLI", { level: "WARN", detail: "not found" })],
      },
      setup: { setupResult: { title: "OpenCode installed", detail: "Nothing else is required.", tone: "success" } },
    });
    expect(notices()).toMatch(/OpenCode installed[\s\S]*Nothing else is required\.[\s\S]*LM Studio CLI \(lms\) is not installed yet\./);
    app.set({ setup: { setupProgress: { ...app.state.setup.setupProgress, active: true, message: "Running: npm install -g opencode-ai" } } });
    expect(notices()).not.toContain("OpenCode installed");
    app.set({ setup: { setupProgress: { ...app.state.setup.setupProgress, active: false }, setupResult: null } });
    expect(notices()).not.toContain("OpenCode installed");
  });
});

describe("a first planning that failed", () => {
  it("leaves the conversation asking what to build, with the goal still in the composer", async () => {
    const alpha = projectInfo("/work/alpha");
    const { app } = makeApp(
      workingCore([alpha], {
        "fleet.status": { combinations: [{ id: "c0ffee" }], active_combination_id: "c0ffee", loaded_instances: [] },
        "project.combination.set": { combination_id: "c0ffee" },
        "plan.generate": () => new Error("The planner model is not loaded."),
      }),
    );
    await app.openProject(alpha.path);
    await settled();
    app.updateCurrentWorkItem({ goal: "Add reminders" });
    await sendPlanning(app);
    expect(app.state.banner).toBe("The planner model is not loaded.");
    const html = renderToStaticMarkup(
      <AppProvider app={app}>
        <ConversationView />
      </AppProvider>,
    );
    expect(html).toContain("What should Korvane build?");
    expect(html).toMatch(/<textarea[^>]*id="development-goal"[^>]*>Add reminders<\/textarea>/);
  });
});
