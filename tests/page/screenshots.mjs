// Takes pictures of the page for a person to look at: each language at the window's
// start size, and the compact layout at its minimum size.
//   node tests/page/screenshots.mjs [folder]      (default /tmp)
import { join } from "node:path";
import {
  answer,
  launchBrowser,
  notice,
  openPage,
  serveWeb,
  status,
  transitionsDone,
} from "./harness.mjs";

const folder = process.argv[2] ?? "/tmp";
const [browser, server] = await Promise.all([launchBrowser(), serveWeb()]);
const shots = [
  { name: "en", language: "en", viewport: { width: 1000, height: 640 } },
  { name: "ru", language: "ru", viewport: { width: 1000, height: 640 } },
  { name: "en-compact", language: "en", viewport: { width: 740, height: 490 } },
  { name: "ru-compact", language: "ru", viewport: { width: 740, height: 490 } },
];
try {
  for (const { name, language, viewport } of shots) {
    const session = await openPage(browser, server, { language, viewport });
    await answer(
      session.page,
      status({
        available: 20261215133000,
        size: 8_412_000_000,
        unpacked: 21_950_000_000,
        error: name.endsWith("compact")
          ? notice("Download interrupted", "Загрузка прервана")
          : null,
      }),
    );
    await session.page.evaluate(() => document.fonts.ready);
    await transitionsDone(session.page);
    const path = join(folder, `kv-page-${name}.png`);
    await session.page.screenshot({ path });
    console.log(path);
    await session.close();
  }
} finally {
  await browser.close();
  await server.close();
}
