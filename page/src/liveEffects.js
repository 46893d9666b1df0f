// Loop and Bounce: the pictures of the effect's video in terms of the frames of the motion, as
// [from, with, mix] triples (picture = (1 - mix) * frame `from` + mix * frame `with`, with -1 for
// none). The shell follows such a plan when it saves the video, and the Live panel's preview plays
// the same plan, so both show the same thing.

export const FPS = 30;
// The cross-fade that closes a loop.
export const LOOP_FADE_SECONDS = 0.5;

// A seamless loop of n frames: it starts `fade` frames in, and its last `fade` pictures fade the
// motion's last frames into its first ones, so that the picture after the last (the first again)
// follows on as the next frame would. The fade is at most a third of the motion.
export function loopPlan(n, fade = Math.round(LOOP_FADE_SECONDS * FPS)) {
  const f = Math.max(0, Math.min(Math.round(fade), Math.floor(n / 3)));
  if (f < 1) return straightPlan(n);
  const plan = [];
  for (let j = f; j < n - f; j++) plan.push([j, -1, 0]);
  for (let j = 0; j < f; j++) plan.push([n - f + j, j, (j + 1) / (f + 1)]);
  return plan;
}

// Forward, then backward: frames 0 .. n-1, then n-2 .. 1, so that it loops without a frame shown
// twice at either end.
export function bouncePlan(n) {
  const plan = [];
  for (let j = 0; j < n; j++) plan.push([j, -1, 0]);
  for (let j = n - 2; j >= 1; j--) plan.push([j, -1, 0]);
  return plan;
}

export function straightPlan(n) {
  return Array.from({ length: Math.max(0, n) }, (_, j) => [j, -1, 0]);
}

export function effectPlan(effect, n) {
  if (effect === "loop") return loopPlan(n);
  if (effect === "bounce") return bouncePlan(n);
  return straightPlan(n);
}
