// ---------------------------------------------------------------------------
// Drop-down menus: the manage menus and the connection settings are details
// elements laid over the page. One is open at a time, and a press outside it
// or Escape closes it, so none is left covering the page.
// ---------------------------------------------------------------------------

const dropDownMenus = Array.from(document.querySelectorAll("details.manage-menu, details.network-settings"));

function closeMenus(except = null) {
  for (const menu of dropDownMenus) {
    if (menu !== except && menu.open) {
      menu.open = false;
    }
  }
}

function watchMenus() {
  for (const menu of dropDownMenus) {
    menu.addEventListener("toggle", () => {
      if (menu.open) {
        closeMenus(menu);
      }
    });
  }
  document.addEventListener("pointerdown", (event) => {
    closeMenus(dropDownMenus.find((menu) => menu.contains(event.target)) || null);
  });
  document.addEventListener("keydown", (event) => {
    const open = dropDownMenus.find((menu) => menu.open);
    if (event.key !== "Escape" || !open) {
      return;
    }
    closeMenus();
    open.querySelector("summary").focus();
  });
}
