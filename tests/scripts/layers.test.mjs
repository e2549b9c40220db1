import assert from "node:assert/strict";
import { test } from "node:test";

import { check } from "../../scripts/layers.mjs";

test("includes are judged by the module order", () => {
  const cases = [
    { file: "src/platform/paths.cpp", include: '"main/stop.hpp"', fault: /platform includes/ },
    { file: "src/base/error.cpp", include: '"platform/files.hpp"', fault: /from platform/ },
    { file: "src/download/http.cpp", include: '"install/game.hpp"', fault: /from install/ },
    { file: "src/install/game.cpp", include: '"download/http.hpp"', fault: /from download/ },
    { file: "src/main/play.cpp", include: '"shell/calls.hpp"', fault: /from shell/ },
    { file: "tools/kvl/kvl.cpp", include: '"shell/calls.hpp"', fault: /from shell/ },
    { file: "src/main/play.cpp", include: "<gtk/gtk.h>", fault: /toolkit/ },
    { file: "src/shell/calls.cpp", include: '"../main/play.hpp"', fault: /climbs/ },
    { file: "src/shell/calls.cpp", include: '"main/play.hpp"' },
    { file: "src/launcher/updater.cpp", include: '"download/http.hpp"' },
    { file: "src/launcher/updater.cpp", include: '"install/game.hpp"' },
    { file: "src/entry/launcher_main.cpp", include: '"app/embedded.hpp"' },
    { file: "src/shell/gtk/bridge.cpp", include: "<gtk/gtk.h>" },
    { file: "tools/publish/plan.cpp", include: '"kv-codesign/seal.hpp"' },
    { file: "src/install/extract.cpp", include: '"zip_fields.hpp"' },
  ];
  for (const { file, include, fault } of cases) {
    const text = `// head\n#include ${include}\n`;
    const faults = check(file, text);
    if (fault) {
      assert.equal(faults.length, 1, `${file} with ${include}`);
      assert.match(faults[0], new RegExp(`^${file}:2: `));
      assert.match(faults[0], fault);
    } else {
      assert.deepEqual(faults, [], `${file} with ${include}`);
    }
  }
});
