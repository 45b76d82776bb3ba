// Device services on the screen: haptics, the in-app browser, the glass and
// AirPlay views, brightness, volume and keep-awake.
Demo.step('device: haptic feedback', function (done) {
  var haptics = NativeModules.VeskHaptics;
  haptics.impact('heavy');
  haptics.selection();
  haptics.notification('warning');
  console.log('device: played an impact, a selection and a notification');
  done();
});

Demo.step('device: in-app browser', function (done) {
  var safari = NativeModules.VeskSafari;
  safari.openUrl('http://127.0.0.1/demo-page', '#1E90FF')
    .then(function (opened) {
      console.log('device: browser opened: ' + opened);
      if (opened !== true) throw new Error('openUrl answered ' + opened);
      return safari.openUrl('javascript:alert(1)', '').then(function () {
        throw new Error('a javascript: URL opened');
      }, function (error) {
        console.log('device: javascript: URL refused with ' + error.code);
        if (error.code !== 'E_INVALID_URL') throw error;
      });
    })
    .then(function () { done(); }, done);
});

Demo.step('device: glass and AirPlay views', function (done) {
  var glass = UIManager.createView('VeskLiquidGlassView',
    { cornerRadius: 20, glassStyle: 'clear', interactive: true, tintColorHex: '#FFFFFF40' });
  UIManager.addToRootView(glass);
  UIManager.updateView(glass, { isDark: true, cornerRadius: 12, tintColorHex: 'rgba(0, 0, 0, 0.3)' });
  var airPlay = UIManager.createView('VeskAirPlayPickerView', { tintColorHex: '#FF0000', prioritizesVideoDevices: true });
  UIManager.addToRootView(airPlay);
  UIManager.updateView(airPlay, { activeTintColorHex: '#007AFF' });
  console.log('device: glass view ' + glass + ' and AirPlay view ' + airPlay + ' made and updated');
  var constants = UIManager.getConstants('VeskLiquidGlassView');
  console.log('device: supportsOfficialLiquidGlass = ' + constants.supportsOfficialLiquidGlass);
  done(typeof constants.supportsOfficialLiquidGlass === 'boolean' ? null : new Error('no glass constant'));
});

Demo.step('device: brightness and volume', function (done) {
  var player = NativeModules.VeskPlayerControl;
  player.setBrightness(0.8);
  player.setSystemVolume(0.6);
  // getBrightness runs on the main queue after both sets, so the volume is set by then.
  player.getBrightness()
    .then(function (brightness) {
      console.log('device: brightness ' + brightness);
      if (brightness !== 0.8) throw new Error('brightness ' + brightness);
      return player.getSystemVolume();
    })
    .then(function (volume) {
      console.log('device: volume ' + volume.toFixed(2));
      if (Math.abs(volume - 0.6) > 1e-6) throw new Error('volume ' + volume);
      done();
    }, done);
});

Demo.step('device: keep the screen awake', function (done) {
  var player = NativeModules.VeskPlayerControl;
  player.setKeepScreenAwake(true);
  player.setKeepScreenAwake(false);
  console.log('device: keep-awake switched on and off');
  done();
});
