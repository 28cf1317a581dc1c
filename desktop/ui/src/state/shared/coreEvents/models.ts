// Models: the measurement's status line follows the running calibration, and
// a download's progress goes on its transfer row in the library.
import { applyDownloadProgress } from "../../library/library";
import { only, text, type EventFamily } from "./family";
import { mergeState } from "../store";

export const MODEL_EVENTS: EventFamily = {
  "calibration.sample": (state, data) => {
    const message = text(data.message);
    return only(message ? mergeState(state, { calibration: { calibrationStatus: message } }) : state);
  },
  "calibration.completed": (state) => only(mergeState(state, { calibration: { calibrationStatus: null } })),
  "model.download.progress": (state, data) => only(applyDownloadProgress(state, data)),
};
