// The shell's fixture page has no texts of its own to look up; the file stands where
// the launcher's page keeps its catalogue, so the fixture embeds the same file list.
"use strict";
