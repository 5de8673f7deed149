// Kelmo's drawing: one yellow creature in SVG, in its own coordinates
// (origin at the centre of the body, y downwards). The caller's group of
// class "kelmo" carries the state (face, antenna light, waving, colour);
// the stylesheet paints and moves it.
(function () {
  'use strict';

  // Shape data. The body's outline is drawn twice: filled, and stroked over
  // the shade and the shine so that their edges end at the rim.
  var BODY = 'M0 -95C42 -95 58 -84 58 -42L56 22C55.3 50 40 56 0 56' +
    'C-40 56 -55.3 50 -56 22L-58 -42C-58 -84 -42 -95 0 -95Z';
  var SHADE = 'M40 -86C51 -78 57 -62 57 -32L55 22C54.5 42 40 53 20 55' +
    'C35 47 45.5 38 46 22L48 -32C48 -56 46 -72 40 -86Z';
  var SHINE = 'M-21 -89C-37 -84 -47.5 -68 -50 -40L-50 -2.5A2.5 2.5 0 0 0 -45 -2.5' +
    'L-44.5 -40C-43 -62 -35 -80 -21 -89Z';

  var ANTENNA =
    '<g class="antenna">' +
      '<path class="antenna-stalk" d="M6 -90Q7 -113 20 -124"/>' +
      '<circle class="antenna-glow" cx="21" cy="-127" r="14"/>' +
      '<circle class="antenna-light" cx="21" cy="-127" r="7.5"/>' +
    '</g>';

  // Each limb: a dark rim stroke under a body-coloured one along the same line.
  function limb(d, extraClass) {
    return '<g' + (extraClass ? ' class="' + extraClass + '"' : '') + '>' +
      '<path class="limb-out" d="' + d + '"/>' +
      '<path class="limb-in" d="' + d + '"/>' +
    '</g>';
  }

  var LIMBS =
    limb('M-20 48L-22 78L-33 80') +
    limb('M20 48L22 78L33 80') +
    limb('M-48 -4Q-70 -14 -78 -46', 'kelmo-arm-wave') +
    limb('M48 -6C60 4 65.5 24 62 42');

  var BLUSH =
    '<ellipse class="blush" cx="-32" cy="-14" rx="8" ry="4.5"/>' +
    '<ellipse class="blush" cx="32" cy="-14" rx="8" ry="4.5"/>';
  var BLUSH_SOFT =
    '<ellipse class="blush soft" cx="-32" cy="-14" rx="8" ry="4.5"/>' +
    '<ellipse class="blush soft" cx="32" cy="-14" rx="8" ry="4.5"/>';

  var FACES =
    '<g class="face face-happy">' +
      '<g class="kelmo-eyes">' +
        '<circle cx="-17" cy="-30" r="7.5"/>' +
        '<circle cx="17" cy="-30" r="7.5"/>' +
        '<circle class="eye-shine" cx="-19.5" cy="-33" r="2.4"/>' +
        '<circle class="eye-shine" cx="14.5" cy="-33" r="2.4"/>' +
      '</g>' +
      BLUSH +
      '<path class="mouth" d="M-9 -16Q0 -14 9 -16C9 -9 5 -4 0 -4C-5 -4 -9 -9 -9 -16Z"/>' +
      '<path class="tongue" d="M-5 -7Q0 -11.5 5 -7Q0 -4.5 -5 -7Z"/>' +
    '</g>' +
    '<g class="face face-sleep">' +
      '<path class="lid" d="M-24 -29Q-17 -23 -10 -29"/>' +
      '<path class="lid" d="M10 -29Q17 -23 24 -29"/>' +
      BLUSH_SOFT +
      '<path class="lid" d="M-4 -11Q0 -9 4 -11"/>' +
    '</g>' +
    '<g class="face face-wow">' +
      '<g class="kelmo-eyes">' +
        '<circle cx="-17" cy="-31" r="9"/>' +
        '<circle cx="17" cy="-31" r="9"/>' +
        '<circle class="eye-shine" cx="-20" cy="-35" r="3"/>' +
        '<circle class="eye-shine" cx="14" cy="-35" r="3"/>' +
      '</g>' +
      BLUSH +
      '<path class="mouth" d="M-11 -17Q0 -15 11 -17C11 -8 6 1 0 1C-6 1 -11 -8 -11 -17Z"/>' +
      '<path class="tongue" d="M-6 -5Q0 -11 6 -5Q0 -1.5 -6 -5Z"/>' +
    '</g>';

  // The ground shadow stays outside the moving groups; the antenna comes
  // first so that the head hides the foot of its stalk.
  function figure(withAntenna) {
    return '<ellipse class="kelmo-shadow" cx="0" cy="86" rx="44" ry="7"/>' +
      '<g class="kelmo-bob"><g class="kelmo-squash">' +
        (withAntenna ? ANTENNA : '') +
        LIMBS +
        '<path class="kelmo-body" d="' + BODY + '"/>' +
        '<path class="kelmo-shade" d="' + SHADE + '"/>' +
        '<path class="kelmo-shine" d="' + SHINE + '"/>' +
        '<path class="kelmo-outline" d="' + BODY + '"/>' +
        FACES +
      '</g></g>';
  }

  // Built once: the same option always gives the same text.
  var PLAIN = figure(false);
  var WITH_ANTENNA = figure(true);

  function markup(options) {
    return options && options.antenna === true ? WITH_ANTENNA : PLAIN;
  }

  window.KelmoArt = Object.freeze({ markup: markup });
})();
