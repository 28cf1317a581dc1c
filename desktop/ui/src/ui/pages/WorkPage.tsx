// The pages "work", "plan" and "run" all show the conversation of the
// current piece of work.
import { ConversationView } from "../work/ConversationView";

export function WorkPage() {
  return <ConversationView />;
}
