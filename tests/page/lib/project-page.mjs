// Page-side support for the project folder tests.

/** Draws the main screen the model works with. */
export function prepare(page) {
  return page.evaluate(() => { main(); });
}

/** A drop event as the drop zone gets it from the file manager: one folder or file entry. */
export function dropEntry(page, name, isDirectory = true) {
  return page.evaluate(([n, dir]) => {
    let prevented = false;
    const e = {
      preventDefault() { prevented = true; },
      dataTransfer: { items: [{ webkitGetAsEntry: () => ({ name: n, isDirectory: dir, isFile: !dir }) }], files: [] },
    };
    return onDrop(e).then(() => prevented);
  }, [name, isDirectory]);
}

/** Waits until no read, search or listing of the page shows its waiting line any more. */
export function idle(page) {
  return page.waitForFunction(() => !document.querySelector('#drop .load, #dList .load'));
}
