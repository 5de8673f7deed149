(function () {
  'use strict';
})();
