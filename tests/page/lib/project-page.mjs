// Page-side support for the project folder tests. The operator screens, the run
// guard and edit mode are built alongside the project model; where the page
// does not carry one of them yet, a minimal stand-in with the same names and
// element ids takes its place, so the model's own behaviour can be checked
// either way. `standIns` lists what had to be stood in.

export async function prepare(page) {
  return page.evaluate(() => {
    const used = [];
    if (typeof locked !== 'function') { window.locked = () => false; used.push('locked'); }
    if (typeof EDIT === 'undefined') { window.EDIT = null; used.push('EDIT'); }
    if (typeof stopEdit !== 'function') {
      window.stopEdit = () => { window.EDIT = null; const m = $('#make'); if (m) m.disabled = !P; };
      used.push('stopEdit');
    }
    if (typeof preview !== 'function') { window.preview = () => {}; used.push('preview'); }
    if (typeof drawProject !== 'function') {
      window.drawProject = () => {
        $('#drop').innerHTML = '<div class="fold"><b></b></div>';
        $('#drop b').textContent = P.name;
        $('#make').disabled = !P.n;
      };
      used.push('drawProject');
    }
    main();
    if (!$('#drop')) {
      window.main = () => {
        $('#body').innerHTML = '<section data-screen="main"><div id="drop" class="drop"><div class="empty">Projektordner hierher ziehen</div></div>'
          + '<div id="pinfo"></div><input id="fT"><input id="fC"><input id="fD" type="date"><input id="fO">'
          + '<textarea id="fN"></textarea><button id="make" type="button" disabled>Lieferung erstellen</button></section>';
        $('#fN').value = DEFAULT_MSG;
        const d = $('#drop');
        d.addEventListener('dragover', e => e.preventDefault());
        d.addEventListener('drop', onDrop);
      };
      used.push('main');
      main();
    }
    // The dialog's buttons: checked by a harmless "Abbrechen" on the open dialog.
    $('#dlg').classList.add('open');
    $('#dCancel').click();
    if ($('#dlg').classList.contains('open')) {
      $('#dlg').classList.remove('open');
      $('#dUp').addEventListener('click', dlgUp);
      $('#dCancel').addEventListener('click', dlgClose);
      $('#dPick').addEventListener('click', dlgTake);
      used.push('dialog wiring');
    }
    return used;
  });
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
