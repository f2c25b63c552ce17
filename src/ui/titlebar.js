// The title bar's window buttons on both pages; a double click on a free part of the bar maximizes.
(function () {
  'use strict';

  const { invoke, errorText } = window.OrvikUI;

  // `controls`: the selector of elements in the bar whose double clicks are their own.
  function bind({ showToast, controls = 'button' }) {
    const windowCommand = (command) => invoke(command).catch((err) => showToast(errorText(err), 'warning'));
    document.getElementById('btn-minimize').addEventListener('click', () => windowCommand('minimize_window'));
    document.getElementById('btn-maximize').addEventListener('click', () => windowCommand('toggle_maximize_window'));
    document.getElementById('btn-close').addEventListener('click', () => windowCommand('close_window'));
    document.querySelector('.titlebar').addEventListener('dblclick', (event) => {
      if (!event.target.closest(controls)) windowCommand('toggle_maximize_window');
    });
  }

  window.OrvikTitlebar = Object.freeze({ bind });
})();
