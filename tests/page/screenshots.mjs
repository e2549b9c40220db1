// Takes pictures of the page for a person to look at: every state of the layout test,
// in each language, at the window's start size and at its minimum (compact) size.
//   node tests/page/screenshots.mjs [folder]      (default /tmp)
import { join } from "node:path";
import { launchBrowser, openPage, serveWeb, transitionsDone } from "./harness.mjs";
import { states } from "./states.mjs";

const folder = process.argv[2] ?? "/tmp";
const sizes = [
  { name: "start", viewport: { width: 1000, height: 640 } },
  { name: "compact", viewport: { width: 740, height: 490 } },
];
const [browser, server] = await Promise.all([launchBrowser(), serveWeb()]);
try {
  for (const { name, reach, open } of states) {
    for (const language of ["en", "ru"]) {
      for (const size of sizes) {
        const options = open ? open(language) : { language };
        const session = await openPage(browser, server, { ...options, viewport: size.viewport });
        await reach(session.page);
        await session.page.evaluate(() => document.fonts.ready);
        await transitionsDone(session.page);
        const path = join(
          folder,
          `kv-page-${name.replaceAll(" ", "-")}-${language}-${size.name}.png`,
        );
        await session.page.screenshot({ path });
        console.log(path);
        await session.close();
      }
    }
  }
} finally {
  await browser.close();
  await server.close();
}
