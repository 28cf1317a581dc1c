import { useAppState } from "./context";
import { AppShell } from "./frame/AppShell";
import { BootScreen } from "./frame/BootScreen";

export function Root() {
  const booting = useAppState((state) => state.booting);
  return booting ? <BootScreen /> : <AppShell />;
}
