// The demo's answers about the page itself, its projects, their preferences
// and the command approvals.
import { SCHEDULERS } from "../../lib/protocol";
import { VERSION } from "../../version";
import { DEMO_PROJECT_PATH, demoProject } from "../data";
import { lastPart, text, type DemoWorld, type Payload } from "../world";
import type { DemoHandlers } from "./handler";

const COMPLETION_ACTIONS = ["none", "commit", "commit_and_push"] as const;
const SWITCHES = ["auto_start_plans", "stop_models_on_finish", "stop_models_on_stop"] as const;

// Each preference given replaces the shared one; the switches are taken for their truth.
function updatePreferences(world: DemoWorld, payload: Payload) {
  const action = COMPLETION_ACTIONS.find((value) => value === payload.completion_action);
  if (action) world.preferences.completion_action = action;
  for (const key of SWITCHES) if (key in payload) world.preferences[key] = Boolean(payload[key]);
  return world.projectPreferences();
}

function resolveApproval(_world: DemoWorld, payload: Payload) {
  const decision = String(payload.decision ?? "");
  return {
    request: { request_id: payload.request_id, run_id: payload.run_id ?? null },
    decision,
    approved: decision !== "deny",
    remembered: decision === "always",
    config_path: null,
  };
}

// The demo project for its own folder; any other folder is the demo
// project there, named after it. Either is remembered among the recent ones.
function inspectProject(world: DemoWorld, payload: Payload) {
  const path = text(payload.root) ?? text(payload.path) ?? DEMO_PROJECT_PATH;
  world.remember(path);
  return path === DEMO_PROJECT_PATH ? demoProject() : demoProject(path, lastPart(path));
}

function createProject(world: DemoWorld, payload: Payload) {
  const name = text(payload.name) ?? "patient-portal";
  const parent = text(payload.parent) ?? "/home/demo/projects";
  world.remember(`${parent}/${name}`);
  return demoProject(`${parent}/${name}`, name);
}

function forgetProject(world: DemoWorld, payload: Payload) {
  const removed = world.forget(text(payload.path) ?? "");
  return { removed, projects: structuredClone(world.recent) };
}

export const PROJECT_ANSWERS: DemoHandlers = {
  "app.ping": () => ({ protocol: 1, version: VERSION, pid: 0, demo: true }),
  "settings.get": () => ({ worker: { default_scheduler: SCHEDULERS.adaptive, max_agents: 8 } }),
  "projects.recent": (world) => structuredClone(world.recent),
  "project.inspect": inspectProject,
  "project.create": createProject,
  "project.initialize_git": (world, payload) => {
    const root = text(payload.root) ?? DEMO_PROJECT_PATH;
    world.remember(root);
    return demoProject(root, lastPart(root));
  },
  "project.forget": forgetProject,
  "project.combination.set": () => ({ combination_id: null, applied: false }),
  "project.preferences.get": (world) => world.projectPreferences(),
  "project.preferences.update": updatePreferences,
  "command.approvals.list": () => ({ approvals: [] }),
  "command.approval.resolve": resolveApproval,
};
