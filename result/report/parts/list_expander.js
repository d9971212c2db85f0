// Grows the expander's target from 0 to its natural height, or shrinks it back to 0.
function toggleListItem(expander) {
  var target = expander.parentElement.nextElementSibling;
  if (!target) return;
  var marker = expander.firstElementChild;
  if (window.getComputedStyle(target).height === "0px") {
    if (marker) marker.classList.add("open");
    target.style.transition = "none";
    target.style.height = "auto";
    var height = window.getComputedStyle(target).height;
    target.style.transition = "height 600ms ease";
    target.style.height = "0px";
    void target.offsetWidth;
    target.style.height = height;
  } else {
    if (marker) marker.classList.remove("open");
    target.style.height = "0px";
  }
}

// Binds the expanders the selector finds in the content; the target is the next sibling of the
// expander's parent.
function bindExpanders(selector) {
  contentEl.querySelectorAll(selector).forEach(function (expander) {
    expander.addEventListener("click", function () {
      toggleListItem(expander);
    });
  });
}
