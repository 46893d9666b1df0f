// The edited motion as a colour table ({size, table}, see grade.js) for the shell to make the
// motion's pictures from the clip itself, when the edit only changes colours: drawn once through
// the renderer at the table's nodes, with the program the frames are drawn with.

import { turnedSize } from "../geometry.js";
import { GRADE_SIZE, gradeBytes, gradeNodes, gradeTable, motionGradeable } from "../grade.js";
import { videoSamples } from "../movieSamples.js";
import { bytesToBase64 } from "../slicing.js";

// The grade of the editor's motion, and the clip's shown size it needs.
export function motionGrader(editor, size = GRADE_SIZE) {
  let clip = null;   // {file, width, height}: the size the clip is shown at, from its header
  let made = null;   // {key, grade}: the last table made
  let nodes = null;

  // The header's sample size and turns; until they are read (or when they cannot be), the video
  // element's size, which is the turned one.
  const shownSize = () => {
    const live = editor.LIVE;
    if (clip?.file === live.vidFile && clip.width) return [clip.width, clip.height];
    const v = live.video;
    return v?.videoWidth ? [v.videoWidth, v.videoHeight] : [0, 0];
  };
  const readClip = () => {
    const file = editor.LIVE.vidFile;
    if (!file || clip?.file === file) return;
    const reading = { file, width: 0, height: 0 };
    clip = reading;
    file.arrayBuffer().then((buffer) => {
      const info = videoSamples(buffer);
      if (info?.width && info?.height) {
        [reading.width, reading.height] = turnedSize(info.width, info.height, info.turns || 0);
      }
    }).catch(() => {});
  };

  const gradeable = (width, height) => {
    const [clipWidth, clipHeight] = shownSize();
    const masked = !!(editor.maskImage || editor.renderer.hasMask);
    return motionGradeable(editor.edit, { masked, clipWidth, clipHeight }, width, height);
  };

  // The table for the edit as it is now, made unless the last one was for the same edit.
  const table = () => {
    const key = JSON.stringify(editor.edit);
    if (made?.key === key) return made.grade;
    nodes ??= gradeNodes(size);
    const { colours, scale } = editor.renderer.drawColours(editor.edit, nodes.pixels, nodes.width,
                                                           nodes.height);
    const grade = { size, table: bytesToBase64(gradeBytes(gradeTable(size, colours, scale))) };
    made = { key, grade };
    return grade;
  };

  return {
    readClip,
    // {size, table} for the motion at width x height, or null when the shell cannot make it from
    // a table (or the table could not be drawn): the page then draws the frames.
    grade(width, height) {
      readClip();
      if (!gradeable(width, height)) return null;
      try {
        return table();
      } catch (e) {
        return null;
      }
    },
    // Makes the table ahead for the edit as it is, for a motion of [width, height] (by default
    // the clip's own size); true when it is ready, false when the page will draw the frames.
    prepare(size = null) {
      readClip();
      const [w, h] = size || shownSize();
      if (!gradeable(w, h)) return false;
      try {
        table();
        return true;
      } catch (e) {
        return false;
      }
    },
  };
}
