#pragma once

namespace korvane::desktop {

// The core's entry: serves the bridge protocol on the standard streams until
// input ends, SIGTERM or SIGINT arrives, or "app.shutdown" is accepted.
int main(int argc, char** argv);

}  // namespace korvane::desktop
